import { describe, expect, it } from "vitest";
import { i18n } from "../../shared/i18n";
import { problemCause, problemWords, type ShortcutProblem } from "./problems";

const badAccess = "Failed to register hotkey: Platform error: X error BadAccess (attempt to access private resource denied)";

describe("a refused shortcut in words", () => {
  it.each<[string, string, ShortcutProblem, string]>([
    ["en", "held", { binding: "ctrl+space", cause: "held_by_another_program", error: badAccess },
      "Another program already uses Ctrl + Space. Close that program, or choose other keys here."],
    ["de", "held", { binding: "ctrl+space", cause: "held_by_another_program", error: badAccess },
      "Ein anderes Programm verwendet bereits Ctrl + Space. Schließen Sie dieses Programm oder wählen Sie hier andere Tasten."],
    ["en", "own", { binding: "alt+f2", cause: "used_by_another_binding", error: "Shortcut 'alt+f2' is already in use" },
      "Another Murvelle shortcut already uses Alt + F2. Choose other keys for one of them."],
    ["en", "no key", { binding: "ctrl+f24", cause: "no_such_key", error: "the key has no key code in the keyboard map" },
      "This keyboard has no key for Ctrl + F24. Choose other keys."],
    ["en", "unknown", { binding: "f9", cause: "other", error: "X error BadValue" }, "F9 could not be registered: X error BadValue"],
  ])("%s, %s", async (language, _c, problem, words) => {
    const t = i18n.getFixedT(language);
    await i18n.loadLanguages(language);
    expect(problemWords(t, problem)).toBe(words);
    expect(problemWords(t, problem)).not.toContain("BadAccess");
  });

  it.each([
    ["held_by_another_program", "held_by_another_program"],
    ["no_such_key", "no_such_key"],
    ["a newer back end's cause", "other"],
    [undefined, "other"],
  ])("cause %s is taken as %s", (code, cause) => expect(problemCause(code)).toBe(cause));
});
