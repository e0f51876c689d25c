import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import "../../shared/i18n";
import type { Channel } from "../../shared/events";
import { settingsRecord } from "../../test/fixtures";
import type { AppSettings } from "../../shared/types";
import { fake, resetBackEnd } from "../sections/testBackEnd";
import { useSettingsStore } from "../stores/settingsStore";
import { compareVersions, parseVersion, RELEASE_NOTES, selectReleaseNote } from "./releaseNotes";
import { DOWNLOAD_PAGE, resolveInstallerUrl, UpdateControl } from "./UpdateControl";
import { NoteBody } from "./WhatsNewDialog";
import { WhatsNewController } from "./WhatsNew";

// Many real clicks per test: generous under a loaded machine, never a timing assertion.
vi.setConfig({ testTimeout: 30000 });

async function start(over: Partial<AppSettings>, handlers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  const h = resetBackEnd(settingsRecord(over));
  h["plugin:crash-report|envelope"] = () => null;
  h["plugin:app|version"] = () => "1.1.1";
  Object.assign(h, handlers);
  await useSettingsStore.getState().refreshSettings();
  return h;
}
const label = () => screen.getByTestId("update-control").firstElementChild!.textContent;
const handle = { rid: 7, available: true, currentVersion: "1.1.1", version: "1.2.0", rawJson: { version: "1.2.0" } };

const setPlatform = (name: string) => ((window.__MURVELLE_IPC__ as { platform?: string }).platform = name);

beforeEach(() => vi.spyOn(console, "error").mockImplementation(() => {}));
afterEach(() => setPlatform("linux"));

describe("versions and notes", () => {
  it.each([
    ["v1.2.3", [1, 2, 3]], [" 1.1.1-beta ", [1, 1, 1]], ["1.2", null], ["README", null],
  ])("%s parses as %j", (text, triple) => expect(parseVersion(text)).toEqual(triple));

  it("orders by the first differing number and counts unparsable texts as equal", () => {
    expect(compareVersions("1.10.0", "1.9.9")).toBeGreaterThan(0);
    expect(compareVersions("x", "1.0.0")).toBe(0);
  });

  it.each([
    ["1.1.1", "", "0.9.0"], ["1.1.1", "0.9.0", null], ["1.1.1", "1.1.1", null], ["1.1.1-beta", "", "0.9.0"], ["0.8.0", "", null], ["bad", "", null],
  ])("current %s, last seen %j shows %s", (current, seen, version) => {
    expect(selectReleaseNote(current, seen)?.version ?? null).toBe(version);
  });

  it("a 2.0.0 note is never shown to 1.1.1; the shipped set holds 0.9.0", () => {
    expect(selectReleaseNote("1.1.1", "", [...RELEASE_NOTES, { version: "2.0.0", markdown: "" }])?.version).toBe("0.9.0");
    expect(RELEASE_NOTES.map((n) => n.version)).toEqual(["0.9.0"]);
    // This build's speech library runs no Whisper-family model and uses no graphics card.
    for (const n of RELEASE_NOTES) expect(n.markdown).not.toMatch(/transcribe\.cpp|whisper\.cpp|Metal|Vulkan|graphics card/i);
  });

  it.each([
    ["windows", { platforms: { "windows-x86_64-nsis": { url: "https://dl.example/setup.exe" } } }, "https://dl.example/setup.exe"],
    ["windows", { platforms: {} }, DOWNLOAD_PAGE],
    ["windows", null, DOWNLOAD_PAGE],
    ["linux", { platforms: { "windows-x86_64-nsis": { url: "u" } } }, DOWNLOAD_PAGE],
  ])("installer on %s from %j", (platform, manifest, url) => expect(resolveInstallerUrl(manifest, platform, "x86_64")).toBe(url));
});

describe("update control", () => {
  it("checks off reads Update Checking Disabled and ignores the event", async () => {
    await start({ update_checks_enabled: false });
    render(<UpdateControl />);
    expect(label()).toBe("Update Checking Disabled");
    act(() => void fake().emit("check-for-updates"));
    expect(fake().namesCalled()).not.toContain("plugin:updater|check");
  });

  const portableText = "Portable installs cannot be updated automatically. Download the latest version from the releases page, run the installer, and install to the same folder — your Data/ folder (settings, models, recordings) is kept in place.";
  const installedText = "This installation is not updated automatically. Install the new version from the download page or with your system's package manager. Your settings and models in your data folder are kept.";
  it.each([
    ["a portable install", "windows", true, portableText],
    ["Linux, which has no installer", "linux", false, installedText],
    ["a portable install on Linux", "linux", true, portableText],
  ])("an update found on %s reads Update available, downloads nothing and opens the browse dialog", async (_c, platform, portable, text) => {
    setPlatform(platform);
    await start({ update_checks_enabled: true }, {
      "plugin:updater|check": () => ({ ...handle, rawJson: { platforms: {} } }), is_portable: () => portable, "plugin:opener|open_url": () => null,
    });
    render(<UpdateControl />);
    expect(await screen.findByText("Update available")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Update available" }));
    expect(await screen.findByText("Manual update required")).toBeTruthy();
    expect(screen.getByRole("dialog").textContent).toContain(text);
    await userEvent.click(screen.getByRole("button", { name: "Open releases page" }));
    expect(fake().calls).toContainEqual({ cmd: "plugin:opener|open_url", args: { url: DOWNLOAD_PAGE } });
    expect(fake().namesCalled()).not.toContain("plugin:updater|download");
  });

  it("a manual check with nothing new shows Up to date for 3 s", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await start({ update_checks_enabled: true }, { "plugin:updater|check": () => null });
    render(<UpdateControl />);
    expect(await screen.findByText("Check for updates")).toBeTruthy();
    act(() => void fake().emit("check-for-updates"));
    expect(await screen.findByText("Up to date")).toBeTruthy();
    await act(async () => void (await vi.advanceTimersByTimeAsync(3100)));
    expect(label()).toBe("Check for updates");
    vi.useRealTimers();
  });

  it("an unreachable service reads Update failed, click to retry, and the click checks again", async () => {
    let up = false;
    await start({ update_checks_enabled: true }, { "plugin:updater|check": () => (up ? null : Promise.reject("connection refused")) });
    render(<UpdateControl />);
    expect(await screen.findByText("Update failed, click to retry")).toBeTruthy();
    up = true;
    await userEvent.click(screen.getByRole("button", { name: "Update failed, click to retry" }));
    expect(await screen.findByText("Up to date")).toBeTruthy();
  });

  it("downloads by itself when not portable: padded progress, then Install and restart", async () => {
    setPlatform("windows");
    let channel: Channel<unknown> | null = null;
    let finish: (rid: number) => void = () => {};
    await start({ update_checks_enabled: true }, {
      "plugin:updater|check": () => handle,
      is_portable: () => false,
      "plugin:updater|download": (a) => {
        channel = a.onEvent as Channel<unknown>;
        return new Promise((r) => (finish = r));
      },
    });
    render(<UpdateControl />);
    expect(await screen.findByText("Preparing...")).toBeTruthy();
    const deliver = (index: number, message: unknown) => act(() => channel!.deliver({ index, message }));
    deliver(0, { event: "Started", data: { contentLength: 100 } });
    deliver(1, { event: "Progress", data: { chunkLength: 5 } });
    expect(label()).toBe("Downloading...   5%");
    await act(async () => finish(8));
    expect(label()).toBe("Install and restart");
  });
});

describe("what's new", () => {
  it("an empty last seen opens the 0.9.0 note once and stores 0.9.0 on dismissal", async () => {
    await start({ show_whats_new_on_update: true, whats_new_last_seen_version: "" });
    render(<WhatsNewController />);
    expect(await screen.findByRole("dialog", { name: "New in Murvelle v0.9.0" })).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(fake().calls).toContainEqual({ cmd: "change_whats_new_last_seen_version_setting", args: { version: "0.9.0" } });
    await act(async () => void (await useSettingsStore.getState().refreshSettings()));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("is not shown with the switch off", async () => {
    await start({ show_whats_new_on_update: false, whats_new_last_seen_version: "" });
    render(<WhatsNewController />);
    await act(async () => {});
    expect(fake().namesCalled()).not.toContain("plugin:app|version");
  });

  it("drops raw HTML, foreign images and unsafe links", () => {
    const { container } = render(
      <NoteBody
        markdown={[
          "# Title", "<script>alert(1)</script><b>bold html</b>", "![ok](/release-notes/0.9.0/overlay.png) ![up](/release-notes/../secrets.png) ![out](/assets/x.png)",
          "[web](https://example.com) [bad](javascript:alert(1)) [rel](docs/page)", "| a | b |\n|---|---|\n| 1 | 2 |", "`inline` and\n\n```js\ncode()\n```",
        ].join("\n\n")}
      />,
    );
    expect(container.querySelector("h3")?.textContent).toBe("Title");
    expect(container.innerHTML).not.toMatch(/script|bold html|<table/);
    expect(Array.from(container.querySelectorAll("img")).map((i) => i.getAttribute("src"))).toEqual(["/release-notes/0.9.0/overlay.png"]);
    expect(Array.from(container.querySelectorAll("a")).map((a) => a.getAttribute("href"))).toEqual(["https://example.com"]);
    expect(container.textContent).toContain("bad");
    expect(container.querySelector("code.language-js")).toBeTruthy();
  });
});
