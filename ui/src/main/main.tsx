import "./main.css";
import { mount } from "../shared";
import { App } from "./App";

mount(<App />);
