import { mount } from "./theme-00000000.js";
mount(null);
