// Key names as bindings store them, their order when committed, and how they are shown.

const CODE_NAMES: Record<string, string> = {
  ShiftLeft: "shift", ShiftRight: "shift", ControlLeft: "ctrl", ControlRight: "ctrl",
  CapsLock: "caps lock", Tab: "tab", Enter: "enter", Space: "space", Backspace: "backspace", Delete: "delete",
  Escape: "esc", ArrowUp: "up", ArrowDown: "down", ArrowLeft: "left", ArrowRight: "right",
  Home: "home", End: "end", PageUp: "page up", PageDown: "page down", Insert: "insert",
  PrintScreen: "print screen", ScrollLock: "scroll lock", Pause: "pause", ContextMenu: "menu", NumLock: "num lock",
  NumpadMultiply: "numpad *", NumpadAdd: "numpad +", NumpadSubtract: "numpad -", NumpadDecimal: "numpad .",
  NumpadDivide: "numpad /", Semicolon: ";", Equal: "=", Comma: ",", Minus: "-", Period: ".", Slash: "/",
  Backquote: "`", BracketLeft: "[", Backslash: "\\", BracketRight: "]", Quote: "'",
};

export interface KeyLike {
  code?: string;
  key?: string;
  keyCode?: number;
}

function fromCode(code: string, os: string): string {
  if (/^F\d+$/.test(code)) return code.toLowerCase();
  if (/^Key[A-Z]$/.test(code)) return code.slice(3).toLowerCase();
  if (/^Digit\d$/.test(code)) return code.slice(5);
  if (/^Numpad\d$/.test(code)) return "numpad " + code.slice(6);
  if (code === "AltLeft" || code === "AltRight") return os === "macos" ? "option" : "alt";
  if (["MetaLeft", "MetaRight", "OSLeft", "OSRight"].includes(code)) return os === "macos" ? "command" : "super";
  return CODE_NAMES[code] ?? code.toLowerCase();
}

function fromKey(key: string, os: string): string {
  switch (key) {
    case "Control": return "ctrl";
    case "Alt": return os === "macos" ? "option" : "alt";
    case "Shift": return "shift";
    case "Meta":
    case "OS": return os === "macos" ? "command" : os === "windows" ? "win" : "super";
    case "CapsLock": return "caps lock";
    case "ArrowUp": return "up";
    case "ArrowDown": return "down";
    case "ArrowLeft": return "left";
    case "ArrowRight": return "right";
    case "Escape": return "esc";
    case " ": return "space";
    default: return key.toLowerCase();
  }
}

export function keyName(event: KeyLike, os: string): string {
  // The right Alt of a layout with AltGr: both keyboard implementations bind it by this name.
  if (os === "linux" && event.key === "AltGraph") return "altgr";
  let name: string;
  if (event.code) name = fromCode(event.code, os);
  else if (event.key) name = fromKey(event.key, os);
  else name = "unknown-" + (event.keyCode ?? 0);
  const words = name.split(" ");
  if (words.length === 2 && (words[0] === "left" || words[0] === "right")) return words[1]!;
  return name;
}

const MODIFIERS = new Set(["ctrl", "control", "shift", "alt", "altgr", "option", "meta", "command", "cmd", "super", "win", "windows"]);

export function modifiersFirst(keys: readonly string[]): string {
  const isMod = (k: string) => MODIFIERS.has(k.toLowerCase());
  return [...keys.filter(isMod), ...keys.filter((k) => !isMod(k))].join("+");
}

function formatPart(raw: string): string {
  const part = raw.trim();
  if (part === "") return "";
  if (part.endsWith("_left")) return "Left " + formatPart(part.slice(0, -5));
  if (part.endsWith("_right")) return "Right " + formatPart(part.slice(0, -6));
  if (part === "fn") return "fn";
  if (part.length === 1 || /^f\d+$/i.test(part)) return part.toUpperCase();
  return part.replace(/(^|\s)(\S)/g, (_m, space: string, c: string) => space + c.toUpperCase());
}

export function formatBinding(binding: string): string {
  return binding.split("+").map(formatPart).join(" + ");
}
