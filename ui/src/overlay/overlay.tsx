import "./overlay.css";
import { mount } from "../shared";
import { OverlayApp } from "./OverlayApp";

mount(<OverlayApp />);
