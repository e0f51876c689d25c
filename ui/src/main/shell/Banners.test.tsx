import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import "../../shared/i18n";
import type { SecureInputStatus } from "../../shared/types";
import { fake, resetBackEnd } from "../sections/testBackEnd";
import { AccessibilityPermissionBanner, SecureInputBanner } from "./Banners";

const setPlatform = (name: string) => ((window.__MURVELLE_IPC__ as { platform?: string }).platform = name);
const status = (over: Partial<SecureInputStatus> = {}): SecureInputStatus => ({
  enabled: false, sustained: false, culprit_pid: null, culprit_name: null, fallback_active: false,
  covered_bindings: [], degraded_bindings: [], uncovered_bindings: [], recorder_blocked: false, ...over,
});
const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 20))));

describe("main window banners", () => {
  afterEach(() => setPlatform("linux"));

  it("on Linux both draw nothing: the status query answers the empty status", async () => {
    setPlatform("linux");
    const h = resetBackEnd();
    h.get_secure_input_status = () => status();
    const { container } = render(<><AccessibilityPermissionBanner /><SecureInputBanner /></>);
    await settle();
    expect(fake().namesCalled()).toContain("get_secure_input_status");
    expect(fake().namesCalled()).not.toContain("plugin:macos-permissions|check_accessibility_permission");
    expect(container.innerHTML).toBe("");
  });

  it.each([
    ["a culprit holding two shortcuts", status({ sustained: true, culprit_name: "Term", uncovered_bindings: ["a"], degraded_bindings: ["b", "a"] }), "Term may be blocking 2 shortcuts"],
    ["one shortcut, no culprit", status({ sustained: true, degraded_bindings: ["a"] }), "macOS is temporarily blocking 1 shortcut"],
    ["only the recorder", status({ recorder_blocked: true }), "macOS is temporarily blocking shortcut changes"],
  ])("secure input: %s", async (_c, reported, text) => {
    resetBackEnd().get_secure_input_status = () => status();
    render(<SecureInputBanner />);
    await settle();
    act(() => void fake().emit("secure-input-changed", reported));
    expect((await screen.findByRole("status")).textContent).toContain(text);
    // Dismissed, it stays away until the condition has once cleared.
    await userEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("status")).toBeNull();
    act(() => void fake().emit("secure-input-changed", reported));
    expect(screen.queryByRole("status")).toBeNull();
    act(() => void fake().emit("secure-input-changed", status()));
    act(() => void fake().emit("secure-input-changed", reported));
    expect(screen.getByRole("status")).toBeTruthy();
  });

  it("accessibility on macOS: asks, then verifies, then hides once granted", async () => {
    setPlatform("macos");
    let granted = false;
    const h = resetBackEnd();
    h["plugin:macos-permissions|check_accessibility_permission"] = () => granted;
    h["plugin:macos-permissions|request_accessibility_permission"] = () => null;
    render(<AccessibilityPermissionBanner />);
    expect((await screen.findByRole("status")).textContent).toContain("Murvelle needs accessibility permissions to type transcribed text.");
    await userEvent.click(screen.getByRole("button", { name: "Open System Settings" }));
    expect(fake().namesCalled()).toContain("plugin:macos-permissions|request_accessibility_permission");
    granted = true;
    await userEvent.click(screen.getByRole("button", { name: "Open System Settings" }));
    await vi.waitFor(() => expect(screen.queryByRole("status")).toBeNull());
  });
});
