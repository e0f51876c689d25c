import { describe, expect, it } from "vitest";
import { formatBinding, keyName, modifiersFirst } from "./keys";

describe("key names", () => {
  it.each([
    [{ code: "F9" }, "linux", "f9"], [{ code: "F24" }, "linux", "f24"], [{ code: "KeyK" }, "linux", "k"],
    [{ code: "Digit7" }, "linux", "7"], [{ code: "Numpad3" }, "linux", "numpad 3"], [{ code: "NumpadEnter" }, "linux", "numpadenter"],
    [{ code: "ShiftLeft" }, "linux", "shift"], [{ code: "ShiftRight" }, "linux", "shift"], [{ code: "ControlRight" }, "linux", "ctrl"],
    [{ code: "AltLeft" }, "linux", "alt"], [{ code: "AltLeft" }, "macos", "option"], [{ code: "MetaLeft" }, "linux", "super"],
    [{ code: "OSRight" }, "macos", "command"], [{ code: "Escape" }, "linux", "esc"], [{ code: "PageUp" }, "linux", "page up"],
    [{ code: "NumpadMultiply" }, "linux", "numpad *"], [{ code: "Backquote" }, "linux", "`"], [{ code: "Quote" }, "linux", "'"],
    [{ code: "ContextMenu" }, "linux", "menu"], [{ code: "Space" }, "linux", "space"],
    [{ key: "Meta" }, "windows", "win"], [{ key: "Meta" }, "macos", "command"], [{ key: "OS" }, "linux", "super"],
    [{ key: " " }, "linux", "space"], [{ key: "Escape" }, "linux", "esc"], [{ key: "ArrowLeft" }, "linux", "left"],
    [{ key: "Q" }, "linux", "q"], [{ keyCode: 231 }, "linux", "unknown-231"], [{}, "linux", "unknown-0"],
    [{ code: "Right Shift" }, "linux", "shift"], [{ key: "Left Alt" }, "linux", "alt"],
    [{ code: "AltRight", key: "AltGraph" }, "linux", "altgr"], [{ code: "AltRight", key: "Alt" }, "linux", "alt"],
  ])("%j on %s is %s", (event, os, name) => {
    expect(keyName(event, os)).toBe(name);
  });

  it.each([
    [["ctrl", "space"], "ctrl+space"],
    [["space", "ctrl"], "ctrl+space"],
    [["shift", "ctrl", "k"], "shift+ctrl+k"],
    [["k", "super", "a", "alt"], "super+alt+k+a"],
    [["f9"], "f9"],
    [["e", "altgr"], "altgr+e"],
  ])("%j commits as %s", (keys, binding) => {
    expect(modifiersFirst(keys)).toBe(binding);
  });

  it.each([
    ["ctrl+space", "Ctrl + Space"], ["page up", "Page Up"], ["numpad *", "Numpad *"], ["f9", "F9"],
    ["shift_left+k", "Left Shift + K"], ["ctrl_right+fn", "Right Ctrl + fn"], ["ctrl+ ", "Ctrl + "],
  ])("%s shows as %s", (binding, shown) => {
    expect(formatBinding(binding)).toBe(shown);
  });
});
