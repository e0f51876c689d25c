import "./main.css";
import { applyTheme, getStoredTheme, initErrorReporting, mount, platformName, syncThemeFromSettings } from "../shared";
import { App } from "./App";
import { useModelStore } from "./stores/modelStore";
import { initializeSettings } from "./stores/settingsStore";

initErrorReporting();
if (typeof Object.hasOwn !== "function")
  Object.defineProperty(Object, "hasOwn", {
    value: (o: object, k: PropertyKey) => Object.prototype.hasOwnProperty.call(o, k),
  });
document.documentElement.setAttribute("data-platform", platformName());
applyTheme(getStoredTheme());
void syncThemeFromSettings();
void useModelStore.getState().initialize();
void initializeSettings();
mount(<App />);
