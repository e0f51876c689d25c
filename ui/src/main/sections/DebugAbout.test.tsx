import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../shared/i18n";
import { settingsRecord } from "../../test/fixtures";
import type { AppSettings } from "../../shared/types";
import { useSettingsStore } from "../stores/settingsStore";
import { AboutSettings } from "./AboutSettings";
import { DebugSettings, diagnosticVerdict, LiveLogViewer } from "./DebugSettings";
import { fake, resetBackEnd, WAIT } from "./testBackEnd";

// Many real clicks per test: generous under a loaded machine, never a timing assertion.
vi.setConfig({ testTimeout: 30000 });

const t = i18n.t.bind(i18n);
const sent = (cmd: string) => fake().calls.filter((c) => c.cmd === cmd).map((c) => c.args);

async function start(over: Partial<AppSettings> = {}, handlers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  const h = resetBackEnd(settingsRecord(over));
  h.is_laptop = () => false;
  Object.assign(h, handlers);
  await useSettingsStore.getState().refreshSettings();
  return h;
}

beforeEach(() => vi.spyOn(console, "error").mockImplementation(() => {}));
afterEach(() => vi.useRealTimers());

describe("debug section", () => {
  it("has exactly the Linux rows in order", async () => {
    await start({ debug_mode: true });
    render(<DebugSettings />);
    await act(async () => {});
    expect(screen.getAllByRole("heading", { level: 3 }).map((h) => h.textContent)).toEqual([
      "Log Level", "Preview What's New", "Check for Updates", "Sound Theme", "Word Correction Threshold", "Paste Delay (Before)",
      "Paste Delay (After)", "Extra Recording Buffer", "Always-On Microphone", "Live Logs",
    ]);
  });

  it("moving the paste delay from 60 to 90 sends 70, 80 and 90 and reads 90 ms", async () => {
    await start({ paste_delay_ms: 60 });
    render(<DebugSettings />);
    const slider = screen.getByRole("slider", { name: "Paste Delay (Before)" });
    for (const v of [70, 80, 90]) fireEvent.change(slider, { target: { value: String(v) } });
    expect(sent("change_paste_delay_ms_setting")).toEqual([{ ms: 70 }, { ms: 80 }, { ms: 90 }]);
    expect(screen.getByText("90 ms")).toBeTruthy();
    const buffer = screen.getByRole("slider", { name: "Extra Recording Buffer" });
    expect([buffer.getAttribute("min"), buffer.getAttribute("max"), buffer.getAttribute("step")]).toEqual(["0", "1500", "50"]);
  });

  it("offers Custom sounds only when both files exist", async () => {
    await start();
    useSettingsStore.setState({ customSounds: { start: true, stop: false } });
    const { unmount } = render(<DebugSettings />);
    await userEvent.click(screen.getByRole("button", { name: /^Sound Theme / }));
    expect(within(screen.getByRole("listbox")).getAllByRole("option").map((o) => o.textContent)).toEqual(["Marimba", "Pop"]);
    unmount();
    useSettingsStore.setState({ customSounds: { start: true, stop: true } });
    render(<DebugSettings />);
    await userEvent.click(screen.getByRole("button", { name: /^Sound Theme / }));
    expect(within(screen.getByRole("listbox")).getAllByRole("option").map((o) => o.textContent)).toEqual(["Marimba", "Pop", "Custom"]);
  });

  it("the preview opens the newest bundled note without storing it as seen", async () => {
    await start();
    render(<DebugSettings />);
    await userEvent.click(screen.getByRole("button", { name: "Preview" }));
    expect(await screen.findByRole("dialog", { name: "New in Murvelle v0.9.0" })).toBeTruthy();
    await userEvent.keyboard("{Escape}");
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull(), WAIT);
    expect(sent("change_whats_new_last_seen_version_setting")).toEqual([]);
  });

  it("1200 records between ticks leave the newest 1000; a pause holds them until resumed", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await start();
    render(<LiveLogViewer />);
    await act(async () => {});
    act(() => {
      for (let i = 0; i < 1200; i++) fake().emit("log://log", { level: 3, message: `record ${i}` });
    });
    await act(async () => void (await vi.advanceTimersByTimeAsync(260)));
    expect(screen.getByTestId("log-status").textContent).toContain("1000 lines");
    expect(screen.queryByText("record 199")).toBeNull();
    expect(screen.getByText("record 1199")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Pause" }));
    act(() => void fake().emit("log://log", { level: 5, message: "late" }));
    await act(async () => void (await vi.advanceTimersByTimeAsync(300)));
    expect(screen.queryByText("late")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Resume" }));
    await act(async () => void (await vi.advanceTimersByTimeAsync(300)));
    expect(screen.getByText("late")).toBeTruthy();
    expect(screen.getByText("ERROR")).toBeTruthy();
  });

  it.each([
    [{ secure_input_enabled: true, key_down: 0, flags_changed: 3, mouse: 1 }, "verdictBlocked"],
    [{ secure_input_enabled: false, key_down: 0, flags_changed: 3, mouse: 0 }, "verdictSuspicious"],
    [{ secure_input_enabled: false, key_down: 0, flags_changed: 0, mouse: 0 }, "verdictNoEvents"],
    [{ secure_input_enabled: false, key_down: 2, flags_changed: 0, mouse: 0 }, "verdictOk"],
  ])("diagnostic %j gives %s", (r, key) => {
    const report = { key_up: 0, culprit_name: null, culprit_pid: 0, ...r };
    expect(diagnosticVerdict(t, report as never)).toBe(t(`settings.debug.keyboardDiagnostic.${key}`, { appName: "Murvelle" }));
  });
});

describe("about section", () => {
  const folders = { get_app_dir_path: () => "/home/u/.local/share/murvelle", get_log_dir_path: () => Promise.reject("no log folder") };

  it("offers 24 languages as native (English); the version comes from the shell", async () => {
    await start({}, { ...folders, "plugin:app|version": () => "1.1.1" });
    render(<AboutSettings />);
    expect(await screen.findByText("v1.1.1")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: /^Application Language / }));
    const options = within(screen.getByRole("listbox")).getAllByRole("option").map((o) => o.textContent);
    expect(options).toHaveLength(24);
    expect(options).toContain("Deutsch (German)");
    expect(options[0]).toBe("English (English)");
  });

  it("Arabic turns the page right to left at once and is stored", async () => {
    await start({}, folders);
    render(<AboutSettings />);
    await userEvent.click(screen.getByRole("button", { name: /^Application Language / }));
    await userEvent.click(screen.getByRole("option", { name: "العربية (Arabic)" }));
    expect(document.documentElement.dir).toBe("rtl");
    expect(sent("change_app_language_setting")).toEqual([{ language: "ar" }]);
    await act(async () => void (await i18n.changeLanguage("en")));
  });

  it("shows the real data folder and the error for a failing one; without a shell version the build's", async () => {
    await start({ app_language: "pt_BR" }, folders);
    render(<AboutSettings />);
    expect(await screen.findByText("/home/u/.local/share/murvelle")).toBeTruthy();
    expect(await screen.findByText("Error loading directory: no log folder")).toBeTruthy();
    expect(await screen.findByText("v1.1.1")).toBeTruthy();
    expect(screen.getByRole("button", { name: /^Application Language / }).textContent).toBe("Português (Portuguese)");
  });

  it("Dark applies at once and is stored; System removes the page's theme", async () => {
    await start({}, folders);
    render(<AboutSettings />);
    await userEvent.click(screen.getByRole("button", { name: /^Application Theme / }));
    await userEvent.click(screen.getByRole("option", { name: "Dark" }));
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(sent("change_theme_setting")).toEqual([{ theme: "dark" }]);
    await userEvent.click(screen.getByRole("button", { name: /^Application Theme / }));
    await userEvent.click(screen.getByRole("option", { name: "System" }));
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
  });
});
