import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { Toaster } from "sonner";
import { beforeEach, describe, expect, it, vi } from "vitest";
import "../../shared/i18n";
import type { FakeBridgeState } from "../../test/fake_bridge.js";
import { binding, settingsRecord } from "../../test/fixtures";
import type { AppSettings } from "../../shared/types";
import { useSettingsStore } from "../stores/settingsStore";
import { ShortcutInput } from "./ShortcutInput";

const fake = () => (window as unknown as { __fake: FakeBridgeState }).__fake;

function setup(over: Partial<AppSettings> = {}, accept: (b: string) => string | null = () => null) {
  const h = fake().handlers;
  for (const k of Object.keys(h)) delete h[k];
  fake().reset();
  h.suspend_all_bindings = () => null;
  h.resume_all_bindings = () => null;
  h.start_tovik_keys_recording = () => null;
  h.stop_tovik_keys_recording = () => null;
  h.change_binding = ({ binding: b }) => {
    const refusal = accept(b as string);
    return { success: refusal === null, binding: null, error: refusal };
  };
  useSettingsStore.setState({ settings: settingsRecord(over), isLoading: false, isUpdating: {} });
  render(
    <>
      <ShortcutInput shortcutId="transcribe" />
      <Toaster />
    </>,
  );
}

const current = () => useSettingsStore.getState().settings?.bindings?.transcribe?.current_binding;
const changes = () => fake().calls.filter((c) => c.cmd === "change_binding").map((c) => c.args.binding);

describe("capture from page keys", () => {
  beforeEach(() => vi.spyOn(console, "error").mockImplementation(() => {}));

  it.each([
    ["Ctrl, Space, release Space then Ctrl", "{Control>}{ }{/ }{/Control}", "ctrl+space"],
    ["Space then Ctrl (modifiers first)", "{ >}{Control>}{/Control}{/ }", "ctrl+space"],
    ["Shift, Ctrl, K", "{Shift>}{Control>}k{/Control}{/Shift}", "shift+ctrl+k"],
    ["held key that repeats", "{f>3/}", "f"],
    ["Escape is a key like any other", "{Escape}", "esc"],
    ["a lone F9", "[F9]", "f9"],
    ["left and right Shift are one key", "[ShiftLeft>][ShiftRight>][/ShiftRight][/ShiftLeft]", "shift"],
  ])("%s commits %s", async (_c, keys, expected) => {
    setup();
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: /Transcribe Shortcut/ }));
    expect(screen.getByRole("status").textContent).toBe("Press keys...");
    await user.keyboard(keys);
    await vi.waitFor(() => expect(fake().namesCalled()).toContain("resume_all_bindings"));
    expect(changes()).toEqual([expected]);
    expect(fake().namesCalled()[0]).toBe("suspend_all_bindings");
    expect(current()).toBe(expected);
  });

  it("shows keys in pressing order while capturing", async () => {
    setup();
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: /Transcribe Shortcut/ }));
    await user.keyboard("{ >}{Control>}");
    expect(screen.getByRole("status").textContent).toBe("Space + Ctrl");
    await user.keyboard("{/Control}{/ }");
  });

  it("a refused binding toasts the reason and puts the old one back", async () => {
    setup({}, (b) => (b === "f9" ? "f9 is taken" : null));
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: /Transcribe Shortcut/ }));
    await user.keyboard("[F9]");
    expect(await screen.findByText("Failed to set shortcut: f9 is taken")).toBeTruthy();
    await vi.waitFor(() => expect(fake().namesCalled()).toContain("resume_all_bindings"));
    expect(changes()).toEqual(["f9", "ctrl+space"]);
    expect(current()).toBe("ctrl+space");
  });

  it.each([
    ["a click outside", () => fireEvent.click(document.body)],
    ["the window losing focus", () => fireEvent.blur(window)],
  ])("%s cancels, restores and resumes", async (_c, leave) => {
    setup();
    await userEvent.click(screen.getByRole("button", { name: /Transcribe Shortcut/ }));
    fireEvent.click(screen.getByRole("status"));
    expect(fake().namesCalled()).not.toContain("resume_all_bindings");
    act(() => leave());
    await vi.waitFor(() => expect(fake().namesCalled()).toContain("resume_all_bindings"));
    expect(changes()).toEqual(["ctrl+space"]);
    expect(screen.queryByRole("status")).toBeNull();
  });

  it.each([
    ["loading", { isLoading: true, settings: null }, "Loading shortcuts...", "Murvelle Shortcuts"],
    ["no bindings", { settings: settingsRecord({ bindings: {} }) }, "No shortcuts configured", "Murvelle Shortcuts"],
    ["unknown id", { settings: settingsRecord({ bindings: { cancel: binding("cancel", "escape") } }) }, "No shortcuts configured", "Murvelle Shortcuts"],
  ])("%s shows %s", (_c, state, content, title) => {
    setup();
    act(() => useSettingsStore.setState(state));
    expect(screen.getByText(content)).toBeTruthy();
    expect(screen.getByRole("heading").textContent).toBe(title);
  });
});

describe("capture through the key listener", () => {
  beforeEach(() => vi.spyOn(console, "error").mockImplementation(() => {}));
  const down = (modifiers: string[], key: string | null, hotkey: string) =>
    act(() => void fake().emit("tovik-keys-event", { modifiers, key, is_key_down: true, hotkey_string: hotkey }));
  const up = (modifiers: string[], key: string | null, hotkey: string) =>
    act(() => void fake().emit("tovik-keys-event", { modifiers, key, is_key_down: false, hotkey_string: hotkey }));

  it.each([
    ["modifiers only, released", () => {
      down(["ctrl"], null, "ctrl");
      down(["ctrl", "shift"], null, "ctrl+shift");
      up(["ctrl"], null, "ctrl");
      up([], null, "");
    }, "ctrl+shift"],
    ["a key released before its modifiers", () => {
      down(["ctrl"], null, "ctrl");
      down(["ctrl", "shift"], null, "ctrl+shift");
      down(["ctrl", "shift"], "k", "ctrl+shift+k");
      up(["ctrl", "shift"], "k", "ctrl+shift");
      up([], null, "");
    }, "ctrl+shift+k"],
  ])("%s commits %s", async (_c, play, expected) => {
    setup({ keyboard_implementation: "tovik_keys" });
    await userEvent.click(screen.getByRole("button", { name: /Transcribe Shortcut/ }));
    await vi.waitFor(() => expect(fake().listenerCount("tovik-keys-event")).toBe(1));
    play();
    await vi.waitFor(() => expect(fake().namesCalled()).toContain("stop_tovik_keys_recording"));
    expect(fake().calls[0]).toEqual({ cmd: "start_tovik_keys_recording", args: { bindingId: "transcribe" } });
    expect(changes()).toEqual([expected]);
    expect(fake().listenerCount("tovik-keys-event")).toBe(0);
  });

  it.each([
    ["secure-input-active: the listener is blocked", "Can't record shortcuts right now — macOS Secure Input is blocking key events. Resolve the Secure Input warning first."],
    ["no X display", "Failed to set shortcut: no X display"],
  ])("a start failure %j toasts %j and stays idle", async (error, text) => {
    setup({ keyboard_implementation: "tovik_keys" });
    fake().handlers.start_tovik_keys_recording = () => Promise.reject(error);
    await userEvent.click(screen.getByRole("button", { name: /Transcribe Shortcut/ }));
    expect(await screen.findByText(text)).toBeTruthy();
    expect(fake().listenerCount("tovik-keys-event")).toBe(0);
    expect(screen.queryByRole("status", { name: "" })).toBeNull();
  });
});
