import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { Toaster } from "sonner";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../shared/i18n";
import { settingsRecord } from "../../test/fixtures";
import type { AppSettings } from "../../shared/types";
import { useSettingsStore } from "../stores/settingsStore";
import { acceleratorOptions, AdvancedSettings, cleanWord, pasteMethodOptions } from "./AdvancedSettings";
import { fake, resetBackEnd, WAIT } from "./testBackEnd";

// Many real clicks per test: generous under a loaded machine, never a timing assertion.
vi.setConfig({ testTimeout: 30000 });

const t = i18n.t.bind(i18n);
const sent = (cmd: string) => fake().calls.filter((c) => c.cmd === cmd).map((c) => c.args);

async function show(over: Partial<AppSettings> = {}, handlers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  const h = resetBackEnd(settingsRecord(over));
  h.get_available_typing_tools = () => ["auto", "xdotool"];
  h.get_available_accelerators = () => ({ transcribe: ["auto", "cpu"], ort: ["cpu"], gpu_devices: [] });
  Object.assign(h, handlers);
  await useSettingsStore.getState().refreshSettings();
  render(<><AdvancedSettings /><Toaster /></>);
  return h;
}
// A dropdown's button is named by its row, then by the value it shows.
const rowButton = (row: string) => new RegExp(`^${row.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")} `);
const optionsOf = async (row: string) => {
  await userEvent.click(screen.getByRole("button", { name: rowButton(row) }));
  const got = within(screen.getByRole("listbox")).getAllByRole("option").map((o) => o.textContent);
  await userEvent.keyboard("{Escape}");
  return got;
};

beforeEach(() => vi.spyOn(console, "error").mockImplementation(() => {}));

describe("advanced section", () => {
  it("has five groups with experimental on; Linux paste options; the typing tool only with Direct", async () => {
    await show({ experimental_enabled: true, paste_method: "ctrl_v" });
    expect(screen.getAllByRole("heading", { level: 2 }).map((h) => h.textContent)).toEqual(["App", "Output", "Transcription", "History", "Experimental"]);
    expect(await optionsOf("Paste Method")).toEqual([
      "Clipboard (Ctrl+V)", "Direct", "None", "Clipboard (Ctrl+Shift+V)", "Clipboard (Shift+Insert)", "External Script",
    ]);
    expect(screen.queryByRole("button", { name: rowButton("Typing Tool") })).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: /^Paste Method / }));
    await userEvent.click(screen.getByRole("option", { name: "Direct" }));
    expect(await optionsOf("Typing Tool")).toEqual(["Auto (Recommended)", "xdotool"]);
  });

  it.each([
    ["macos", "ctrl_v", ["Clipboard (Cmd+V)", "None"]],
    ["macos", "direct", ["Clipboard (Cmd+V)", "Direct", "None"]],
    ["windows", "ctrl_v", ["Clipboard (Ctrl+V)", "Direct", "None", "Clipboard (Ctrl+Shift+V)", "Clipboard (Shift+Insert)"]],
  ])("paste options on %s with %s", (platform, stored, labels) => {
    const options = pasteMethodOptions(t, platform, stored);
    expect(options.map((o) => o.label)).toEqual(labels);
    expect(options.find((o) => o.value === "direct")?.disabled ?? false).toBe(platform === "macos" && stored === "direct");
  });

  it("the script path and the history limit are stored when left, not per keystroke", async () => {
    await show({ paste_method: "external_script", external_script_path: "", history_limit: 5 });
    const script = screen.getByRole("textbox", { name: "/path/to/your/script.sh" });
    await userEvent.type(script, "/usr/bin/paste-it");
    expect(sent("change_external_script_path_setting")).toEqual([]);
    await userEvent.tab();
    expect(sent("change_external_script_path_setting")).toEqual([{ path: "/usr/bin/paste-it" }]);
    const limit = screen.getByRole("spinbutton", { name: "History Limit" });
    await userEvent.clear(limit);
    await userEvent.type(limit, "100");
    expect(sent("update_history_limit")).toEqual([]);
    await userEvent.keyboard("{Enter}");
    expect(sent("update_history_limit")).toEqual([{ limit: 100 }]);
    await userEvent.clear(limit);
    await userEvent.type(limit, "2000");
    await userEvent.tab();
    expect(sent("update_history_limit")).toEqual([{ limit: 100 }, { limit: 2000 }]);
  });

  it("keeps latest follows the history limit", async () => {
    await show({ history_limit: 12 });
    expect(await optionsOf("Auto-Delete Recordings")).toContain("Keep latest 12");
  });

  it("custom words are cleaned, a duplicate is refused with a toast, a chip removes its word", async () => {
    await show({ custom_words: ["Tovik"] });
    const field = screen.getByRole("textbox", { name: "Custom Words" });
    await userEvent.type(field, "  New   York <b> {Enter}");
    expect(sent("update_custom_words")).toEqual([{ words: ["Tovik", "New York b"] }]);
    await userEvent.type(field, "Tovik{Enter}");
    expect(await screen.findByText('"Tovik" already exists')).toBeTruthy();
    expect(sent("update_custom_words")).toHaveLength(1);
    await userEvent.type(field, "x".repeat(51));
    expect(screen.getByRole("button", { name: "Add" }).hasAttribute("disabled")).toBe(true);
    await userEvent.click(screen.getByRole("button", { name: "Remove Tovik" }));
    expect(sent("update_custom_words")[1]).toEqual({ words: ["New York b"] });
    expect(cleanWord(` a  "b" 'c'\t`)).toBe("a b c");
  });

  it("auto submit: a key writes the key and then turns it on; Off keeps the key", async () => {
    await show({ auto_submit: false, auto_submit_key: "enter" });
    await userEvent.click(screen.getByRole("button", { name: /^Auto Submit / }));
    await userEvent.click(screen.getByRole("option", { name: "Ctrl+Enter" }));
    await userEvent.click(screen.getByRole("button", { name: /^Auto Submit / }));
    await userEvent.click(screen.getByRole("option", { name: "Off" }));
    expect(fake().calls.filter((c) => c.cmd.startsWith("change_auto_submit")).map((c) => [c.cmd, c.args])).toEqual([
      ["change_auto_submit_key_setting", { key: "ctrl_enter" }],
      ["change_auto_submit_setting", { enabled: true }],
      ["change_auto_submit_setting", { enabled: false }],
    ]);
  });

  it("accelerators here give Auto and CPU and no ONNX row; the same keyboard implementation sends nothing", async () => {
    await show({ experimental_enabled: true, keyboard_implementation: "tauri" as never });
    await vi.waitFor(() => expect(fake().namesCalled()).toContain("get_available_accelerators"), WAIT);
    expect(await optionsOf("transcribe.cpp Acceleration")).toEqual(["Auto", "CPU"]);
    expect(screen.queryByRole("button", { name: rowButton("ONNX Acceleration") })).toBeNull();
    expect(screen.getByRole("button", { name: /^Keyboard Implementation / }).textContent).toBe("Shell Global Shortcut");
    await userEvent.click(screen.getByRole("button", { name: /^Keyboard Implementation / }));
    await userEvent.click(screen.getByRole("option", { name: "Shell Global Shortcut" }));
    expect(sent("change_keyboard_implementation_setting")).toEqual([]);
  });

  it.each([
    [{ transcribe: ["auto", "gpu", "cpu"], ort: ["cpu"], gpu_devices: [{ id: "0", name: "X", total_vram_mb: 8192 }] }, ["Auto", "X (8.0 GB)", "CPU"], ["Auto", "CPU"]],
    [{ transcribe: ["gpu"], ort: ["auto", "cpu", "cuda"], gpu_devices: [{ id: "1", name: "Y", total_vram_mb: 512 }] }, ["Y (512 MB)"], ["Auto", "CPU", "CUDA"]],
  ])("accelerator lists of %j", (a, transcribe, ort) => {
    const got = acceleratorOptions(t, a);
    expect(got.transcribe.map((o) => o.label)).toEqual(transcribe);
    expect(got.ort.map((o) => o.label)).toEqual(ort);
  });

  it("the unload timer is stored only after the command, and sec15 only with debug mode", async () => {
    const h = await show({ debug_mode: false });
    h.set_model_unload_timeout = () => null;
    expect(await optionsOf("Unload Model")).not.toContain("After 15 seconds (Debug)");
    await userEvent.click(screen.getByRole("button", { name: /^Unload Model / }));
    await userEvent.click(screen.getByRole("option", { name: "After 5 minutes" }));
    await vi.waitFor(() => expect(useSettingsStore.getState().settings?.model_unload_timeout).toBe("min5"), WAIT);
    expect(sent("set_model_unload_timeout")).toEqual([{ timeout: "min5" }]);
  });
});
