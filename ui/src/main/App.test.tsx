import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../shared/i18n";
import { model, settingsRecord } from "../test/fixtures";
import type { AppSettings } from "../shared/types";
import { App, withPathBlock } from "./App";
import { toastFor } from "./shell/toasts";
import { formatBinding } from "./shortcut/keys";
import { useShortcutProblems } from "./shortcut/problems";
import { useModelStore } from "./stores/modelStore";
import { useSettingsStore } from "./stores/settingsStore";
import { fake, resetBackEnd } from "./sections/testBackEnd";


function backEnd(record: AppSettings) {
  const h = resetBackEnd(record);
  h.initialize_input_simulation = () => null;
  h.initialize_shortcuts = () => null;
  useSettingsStore.setState({ settings: null, isLoading: true, isUpdating: {} });
  useModelStore.setState({ models: [], initialized: false, downloadingModels: new Set(), downloadProgress: new Map() });
  return h;
}

async function startLayout(record = settingsRecord()) {
  backEnd(record);
  await useSettingsStore.getState().refreshSettings();
  render(<App />);
  return screen.findByRole("navigation");
}

// A toast's description, whole, by its text.
const notice = (text: string) => screen.getByText((_, el) => !!el?.hasAttribute("data-description") && el.textContent === text);

describe("start", () => {
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    useShortcutProblems.setState({ problems: {} });
  });

  it.each([
    ["a completed onboarding opens the layout", settingsRecord({ onboarding_completed: true }), "navigation"],
    ["a fresh record opens the model screen", settingsRecord({ onboarding_completed: false }), "model screen"],
    ["an unreadable record counts as a first start", null, "model screen"],
  ])("%s", async (_c, record, expected) => {
    const h = backEnd(record ?? settingsRecord());
    if (!record) h.get_app_settings = () => Promise.reject("unreadable");
    render(<App />);
    if (expected === "navigation") expect(await screen.findByRole("navigation")).toBeTruthy();
    else expect(await screen.findByText("To get started, choose a transcription model")).toBeTruthy();
  });

  it("choosing the downloaded model ends onboarding and starts input and shortcuts once each, with both device lists", async () => {
    const h = backEnd(settingsRecord({ onboarding_completed: false }));
    const fixture = model("fixture-model", { name: "Fixture", is_downloaded: true });
    h.get_available_models = () => [fixture];
    h.get_current_model = () => "";
    h.set_active_model = () => null;
    await useModelStore.getState().initialize();
    render(<App />);
    await userEvent.click(await screen.findByRole("button", { name: /Fixture/ }));
    expect(await screen.findByRole("navigation")).toBeTruthy();
    await vi.waitFor(() => expect(fake().namesCalled()).toContain("get_available_output_devices"));
    const names = fake().namesCalled();
    expect(names.filter((n) => n === "set_active_model")).toHaveLength(1);
    expect(names.filter((n) => n === "initialize_input_simulation")).toHaveLength(1);
    expect(names.filter((n) => n === "initialize_shortcuts")).toHaveLength(1);
    expect(names).toContain("get_available_microphones");
    expect(fake().calls.find((c) => c.cmd === "set_active_model")?.args).toEqual({ modelId: "fixture-model" });
  });

  it("a refused shortcut start is shown, not only logged", async () => {
    const h = backEnd(settingsRecord());
    h.initialize_shortcuts = () => Promise.reject("no X display");
    render(<App />);
    expect(await screen.findByText("Shortcuts could not be started: no X display")).toBeTruthy();
  });
});

describe("layout", () => {
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    useShortcutProblems.setState({ problems: {} });
  });

  it.each([
    [{}, ["General", "History", "Models", "Advanced", "Files", "About"]],
    [{ transcription_source: "api" as const, post_process_enabled: true, debug_mode: true },
      ["General", "History", "Models", "Advanced", "API Config", "Post Process", "Files", "Debug", "About"]],
  ])("settings %j show the entries %j", async (over, labels) => {
    const nav = await startLayout(settingsRecord(over));
    expect(within(nav).getAllByRole("button").map((b) => b.textContent)).toEqual(labels);
    expect(within(nav).getByRole("button", { name: "General" }).getAttribute("aria-current")).toBe("page");
  });

  it("Ctrl+Shift+D adds Debug before About and stores it; the content stays when it is hidden again", async () => {
    const nav = await startLayout();
    await userEvent.keyboard("{Control>}{Shift>}D{/Shift}{/Control}");
    expect(fake().calls).toContainEqual({ cmd: "change_debug_mode_setting", args: { enabled: true } });
    const labels = () => within(nav).getAllByRole("button").map((b) => b.textContent);
    await vi.waitFor(() => expect(labels().slice(-2)).toEqual(["Debug", "About"]));
    await userEvent.click(within(nav).getByRole("button", { name: "Debug" }));
    await userEvent.keyboard("{Control>}{Shift>}d{/Shift}{/Control}");
    await vi.waitFor(() => expect(labels()).not.toContain("Debug"));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Debug");
    expect(within(nav).queryByRole("button", { current: "page" })).toBeNull();
  });

  it("'?' opens the help except in a text field, and Escape closes it", async () => {
    await startLayout();
    const field = document.createElement("input");
    document.body.appendChild(field);
    field.focus();
    await userEvent.keyboard("?");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(field.value).toBe("?");
    field.blur();
    await userEvent.keyboard("?");
    const dialog = screen.getByRole("dialog", { name: "Keyboard Shortcuts" });
    expect(within(dialog).getByText("Toggle Debug Mode").parentElement?.textContent).toContain("Ctrl+Shift+D");
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: "Close" }));
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    field.remove();
  });

  it("the footer shows the build's version when the shell cannot tell", async () => {
    await startLayout();
    expect(await within(screen.getByRole("contentinfo")).findByText("v1.1.1")).toBeTruthy();
  });

  it("a section that fails to render is contained", async () => {
    const { SECTIONS } = await import("./shell/sections");
    const history = SECTIONS.find((s) => s.id === "history")!;
    const original = history.component;
    history.component = () => {
      throw new Error("broken section");
    };
    fake().handlers["plugin:crash-report|envelope"] = () => null;
    const nav = await startLayout();
    await userEvent.click(within(nav).getByRole("button", { name: "History" }));
    expect(await screen.findByText(/could not be shown/)).toBeTruthy();
    expect(nav.isConnected).toBe(true);
    await vi.waitFor(() => expect(fake().namesCalled()).toContain("plugin:crash-report|envelope"));
    expect(String(fake().calls.find((c) => c.cmd === "plugin:crash-report|envelope")?.args.envelope)).toContain('"boundary":"history"');
    history.component = original;
  });

  it("a section that failed is drawn again when it is next shown", async () => {
    const { SECTIONS } = await import("./shell/sections");
    const history = SECTIONS.find((s) => s.id === "history")!;
    const original = history.component;
    let broken = true;
    history.component = () => {
      if (broken) throw new Error("broken section");
      return <p>history again</p>;
    };
    fake().handlers["plugin:crash-report|envelope"] = () => null;
    try {
      const nav = await startLayout();
      await userEvent.click(within(nav).getByRole("button", { name: "History" }));
      expect(await screen.findByText(/could not be shown/)).toBeTruthy();
      await userEvent.click(within(nav).getByRole("button", { name: "General" }));
      broken = false;
      await userEvent.click(within(nav).getByRole("button", { name: "History" }));
      expect(await screen.findByText("history again")).toBeTruthy();
      expect(screen.queryByText(/could not be shown/)).toBeNull();
    } finally {
      history.component = original;
    }
  });

  it("sections switched to and fro are drawn once, and a hidden one holds no listener", async () => {
    const events = ["history-update-payload", "log://log", "settings-changed", "model-state-changed", "mic-level"];
    const counts = () => events.map((e) => `${e}:${fake().listenerCount(e)}`);
    const h = backEnd(settingsRecord({ debug_mode: true }));
    h.get_history_entries = () => ({ entries: [], has_more: false });
    h.get_file_transcription_entries = () => [];
    h.is_laptop = () => false;
    await useSettingsStore.getState().refreshSettings();
    render(<App />);
    const nav = await screen.findByRole("navigation");
    const names = within(nav).getAllByRole("button").map((b) => b.textContent!);
    const visit = async (name: string) => {
      await userEvent.click(within(nav).getByRole("button", { name }));
      // Hidden sections stay in the page under a display: none of their own.
      const shown = () => [...document.querySelectorAll<HTMLElement>("main section[aria-labelledby^=section-]")].filter((el) => !el.closest("[style*='display: none']"));
      await vi.waitFor(() => expect(shown()).toHaveLength(1));
      return shown()[0]!;
    };
    const first = new Map<string, HTMLElement>();
    for (const name of names) first.set(name, await visit(name));
    const afterOne = counts();
    for (const name of names) expect(await visit(name), name).toBe(first.get(name));
    await visit("General");
    expect(counts()).toEqual(afterOne);
    expect(fake().listenerCount("history-update-payload")).toBe(0);
    expect(fake().listenerCount("log://log")).toBe(0);
  }, 60000);

  it("mic levels light the recording indicator, which goes out after the last one, and leave the section as drawn", async () => {
    const { SECTIONS } = await import("./shell/sections");
    const general = SECTIONS.find((s) => s.id === "general")!;
    const original = general.component;
    let renders = 0;
    general.component = () => {
      renders++;
      return <p>general</p>;
    };
    try {
      vi.useFakeTimers({ shouldAdvanceTime: true });
      await startLayout();
      // The marks watch from their effects, and the start's own late replies draw once more.
      await act(async () => void vi.advanceTimersByTime(1000));
      const frame = screen.getByRole("navigation").closest("[dir]")!;
      const before = renders;
      act(() => void fake().emit("mic-level", [0.2]));
      expect(screen.getByRole("status", { name: "Recording" })).toBeTruthy();
      expect(frame.className).toContain("ring-2");
      for (let i = 0; i < 5; i++) {
        act(() => void vi.advanceTimersByTime(120));
        act(() => void fake().emit("mic-level", [0.3]));
      }
      expect(screen.getByRole("status", { name: "Recording" })).toBeTruthy();
      act(() => void vi.advanceTimersByTime(600));
      expect(screen.queryByRole("status", { name: "Recording" })).toBeNull();
      expect(frame.className).not.toContain("ring-2");
      expect(renders).toBe(before);
    } finally {
      general.component = original;
      vi.useRealTimers();
    }
  });
});

describe("error toasts", () => {
  const t = i18n.t.bind(i18n);
  it.each([
    ["recording-error", { error_type: "microphone_permission_denied" }, "linux",
      { title: "Microphone Access Denied", description: "Grant microphone access in your system's sound or privacy settings." }],
    ["recording-error", { error_type: "microphone_permission_denied" }, "windows",
      { title: "Microphone Access Denied", description: "Enable microphone access in Settings → Privacy & security → Microphone (including desktop app access)." }],
    ["recording-error", { error_type: "microphone_permission_denied" }, "haiku",
      { title: "Microphone Access Denied", description: "Microphone access was denied by the operating system. Please grant microphone permission in your system settings." }],
    ["recording-error", { error_type: "no_input_device" }, "linux",
      { title: "No Microphone Found", description: "No audio input device was detected. Please connect a microphone or headset and try again." }],
    ["recording-error", { error_type: "stream", detail: "device busy" }, "linux", { title: "Failed to start recording: device busy" }],
    ["recording-error", null, "linux", { title: "Failed to start recording: Unknown error" }],
    ["paste-error", 42, "linux", { title: "Failed to Paste Text", description: "Text could not be pasted into the active application." }],
    ["recording-save-error", "No space left on device", "linux",
      { title: "Recordings cannot be saved: dictations stay in History without their audio", description: "No space left on device", id: "recordings-not-saved" }],
    ["history-save-error", "database or disk is full", "linux",
      { title: "Dictations cannot be saved to disk: History keeps them only until Murvelle closes", description: "database or disk is full", id: "history-not-saved" }],
    ["transcription-error", "engine crashed", "linux", { title: "Transcription Failed", description: "engine crashed" }],
    ["model-state-changed", { event_type: "loading_failed", model_name: "", error: "bad file" }, "linux",
      { title: "Failed to load model: unknown model", description: "bad file" }],
    ["model-state-changed", { event_type: "loading_failed", model_name: "Parakeet V3" }, "linux",
      { title: "Failed to load model: Parakeet V3", description: undefined }],
    ["model-state-changed", { event_type: "loading_completed" }, "linux", null],
    // No model chosen yet: the load and the dictation after it say the same one thing.
    ["model-state-changed", { event_type: "loading_failed", model_id: "", model_name: null, error: "Model not found: " }, "linux",
      { title: "No model chosen yet", description: "Choose a speech model under Models, then dictate again.", id: "no-model-chosen" }],
    ["transcription-error", "Failed to load model for fallback: Model not found: ", "linux",
      { title: "No model chosen yet", description: "Choose a speech model under Models, then dictate again.", id: "no-model-chosen" }],
    ["transcription-error", "Failed to load model for fallback: no local model is selected", "linux",
      { title: "No model chosen yet", description: "Choose a speech model under Models, then dictate again.", id: "no-model-chosen" }],
    // A chosen model this build cannot run: what to do instead of the library's words.
    ["transcription-error", "Transcription failed: model architecture whisper is not supported by this build (status 6)", "linux",
      { title: "Transcription Failed", description: "This build cannot run the chosen model. Choose another model under Models, then dictate again.", id: "model-not-runnable" }],
    ["model-state-changed", { event_type: "loading_failed", model_id: "w.gguf", model_name: "W", error: "qwen3 is not supported by this build" }, "linux",
      { title: "Failed to load model: W", description: "This build cannot run the chosen model. Choose another model under Models, then dictate again.", id: "model-not-runnable" }],
  ])("%s %j on %s", (event, payload, platform, expected) => {
    expect(toastFor(t, event, payload, platform)).toEqual(expected);
  });

  it("settings that cannot be stored are told once, naming the file and the reason, until dismissed", async () => {
    const h = backEnd(settingsRecord());
    h.get_settings_storage_problem = () => ["/home/u/.local/share/m/settings_store.json", "Permission denied"];
    await useSettingsStore.getState().refreshSettings();
    render(<App />);
    expect(await screen.findByText("Settings cannot be saved")).toBeTruthy();
    const said = notice("Changes will be lost when Murvelle ends. /home/u/.local/share/m/settings_store.json: Permission denied");
    expect(within(said).getByText("/home/u/.local/share/m/settings_store.json").getAttribute("dir")).toBe("ltr");
    expect(fake().namesCalled().filter((n) => n === "get_settings_storage_problem")).toHaveLength(1);
  });

  it("a reason that names the file already does not repeat it", async () => {
    const h = backEnd(settingsRecord());
    h.get_settings_storage_problem = () => ["/d/settings_store.json", "/d/settings_store.json is read-only"];
    await useSettingsStore.getState().refreshSettings();
    render(<App />);
    await screen.findByText("/d/settings_store.json");
    notice("Changes will be lost when Murvelle ends. /d/settings_store.json is read-only");
  });

  it("a settings file kept aside is told once, naming where it went, over the first-run screen too", async () => {
    const h = backEnd(settingsRecord({ onboarding_completed: false, selected_model: "" }));
    const answers = [["/d/settings_store.json.corrupt-20260101T000000Z", "nested deeper than 256 levels at line 1, column 262"]];
    h.get_settings_kept_aside = () => answers.shift() ?? [];
    await useSettingsStore.getState().refreshSettings();
    render(<App />);
    expect(await screen.findByText("Settings could not be read")).toBeTruthy();
    const said = notice(
      "The defaults are in use. The old settings file was kept as /d/settings_store.json.corrupt-20260101T000000Z (nested deeper than 256 levels at line 1, column 262).",
    );
    expect(within(said).getByText("/d/settings_store.json.corrupt-20260101T000000Z").getAttribute("dir")).toBe("ltr");
    expect(fake().namesCalled().filter((n) => n === "get_settings_kept_aside")).toHaveLength(1);
  });

  // Right to left the path is put in isolates as a value; its block takes them along.
  it.each([
    ["The old file was kept as /d/s.json.corrupt-1 (bad).", "/d/s.json.corrupt-1", "The old file was kept as ", " (bad)."],
    ["تم الاحتفاظ به باسم \u2068/d/s.json.corrupt-1\u2069 (\u2068bad\u2069).", "/d/s.json.corrupt-1", "تم الاحتفاظ به باسم ", " (\u2068bad\u2069)."],
    ["Lost at exit. /d/s.json is read-only", "/d/s.json", "Lost at exit. ", " is read-only"],
  ])("%s shows %s in a left-to-right block of its own", (text, path, before, after) => {
    const { container } = render(<p>{withPathBlock(text, path)}</p>);
    const block = container.querySelector("[dir=ltr]")!;
    expect(block.textContent).toBe(path);
    expect(block.classList.contains("block")).toBe(true);
    expect(container.textContent).toBe(before + path + after);
  });

  it("a notice without its path is the text alone", () => {
    expect(withPathBlock("Permission denied", "/d/s.json")).toBe("Permission denied");
  });

  it("kept settings show no notice", async () => {
    const h = backEnd(settingsRecord());
    h.get_settings_storage_problem = () => [];
    await useSettingsStore.getState().refreshSettings();
    render(<App />);
    await screen.findByRole("navigation");
    await vi.waitFor(() => expect(fake().namesCalled()).toContain("get_settings_storage_problem"));
    expect(screen.queryByText("Settings cannot be saved")).toBeNull();
  });

  it.each([
    ["at start", "transcribe", "ctrl+space", "Transcribe Shortcut (Ctrl + Space) could not be set up", "General"],
    ["later", "transcribe_with_post_process", "ctrl+shift+space", "Post-Processing Hotkey (Ctrl + Shift + Space) could not be set up", "Post Process"],
  ])("a shortcut whose keys cannot be taken %s is told with why, leading to its setting", async (when, id, keys, title, section) => {
    const h = backEnd(settingsRecord({ post_process_enabled: true }));
    const error = `Couldn't register shortcut '${keys}': X error BadAccess (attempt to access private resource denied)`;
    const cause = "held_by_another_program";
    h.get_shortcut_problems = () => (when === "at start" ? [id, keys, cause, error] : []);
    await useSettingsStore.getState().refreshSettings();
    render(<App />);
    await screen.findByRole("navigation");
    if (when === "later") {
      await vi.waitFor(() => expect(fake().namesCalled()).toContain("get_shortcut_problems"));
      act(() => void fake().emit("shortcut-registration-failed", { id, binding: keys, error, cause }));
    }
    const notice = (await screen.findByText(title)).closest("[data-sonner-toast]") as HTMLElement;
    const words = `Another program already uses ${formatBinding(keys)}. Close that program, or choose other keys here.`;
    expect(within(notice).getByText(words)).toBeTruthy();
    expect(within(notice).queryByText(/BadAccess/)).toBeNull();
    const nav = screen.getByRole("navigation");
    await userEvent.click(within(nav).getByText("History"));
    // A plain click: the toast's swipe handling wants pointer capture, which jsdom lacks.
    act(() => within(notice).getByRole("button", { name: "Open shortcut setting" }).click());
    await vi.waitFor(() => expect(nav.querySelector("[aria-current=page]")?.textContent).toContain(section));
  }, 30000);

  // The binding's row carries the mark while its keys are held elsewhere; a registration
  // (new keys, or the old ones freed) takes the mark and the notice away.
  it("the failing binding is marked in General until it registers", async () => {
    const h = backEnd(settingsRecord());
    const error = "Failed to register hotkey: Platform error: X error BadAccess (attempt to access private resource denied)";
    h.get_shortcut_problems = () => ["transcribe", "ctrl+space", "held_by_another_program", error];
    await useSettingsStore.getState().refreshSettings();
    render(<App />);
    const key = await screen.findByRole("button", { name: "Transcribe Shortcut: Ctrl + Space" });
    const words = "Another program already uses Ctrl + Space. Close that program, or choose other keys here.";
    await vi.waitFor(() => expect(key.getAttribute("aria-invalid")).toBe("true"));
    expect(document.getElementById(key.getAttribute("aria-describedby")!)?.textContent).toBe(words);
    expect(screen.getByRole("img", { name: "Shortcut not working" })).toBeTruthy();
    expect(await screen.findByText("Transcribe Shortcut (Ctrl + Space) could not be set up")).toBeTruthy();

    act(() => void fake().emit("shortcut-registration-restored", { id: "transcribe", binding: "ctrl+space" }));
    await vi.waitFor(() => expect(screen.queryByRole("img", { name: "Shortcut not working" })).toBeNull());
    expect(key.getAttribute("aria-invalid")).toBeNull();
    expect(key.getAttribute("aria-describedby")).toBeNull();
    await vi.waitFor(() => expect(screen.queryByText("Transcribe Shortcut (Ctrl + Space) could not be set up")).toBeNull());
  }, 30000);

  it("an event becomes a toast in the window", async () => {
    await startLayout();
    act(() => void fake().emit("transcription-error", "engine crashed"));
    expect(await screen.findByText("Transcription Failed")).toBeTruthy();
    expect(screen.getByText("engine crashed")).toBeTruthy();
  });
});
