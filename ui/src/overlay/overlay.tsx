import "./overlay.css";
import { applyTheme, getStoredTheme, initErrorReporting, listen, mount, syncThemeFromSettings } from "../shared";
import { OverlayApp } from "./OverlayApp";

initErrorReporting();
applyTheme(getStoredTheme());
void syncThemeFromSettings();
void listen<unknown>("theme-changed", ({ payload }) => {
  if (typeof payload === "string") applyTheme(payload);
});
mount(<OverlayApp />);
