import { Profiler } from "react";
import { act, fireEvent, render } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../shared/i18n";
import type { FakeBridgeState } from "../test/fake_bridge.js";
import { settingsRecord } from "../test/fixtures";
import { OverlayApp } from "./OverlayApp";
import { barHeight, smoothLevels, timerText } from "./overlayState";

const fake = () => (window as unknown as { __fake: FakeBridgeState }).__fake;

describe("meter and timer rules", () => {
  it.each([[0, 3], [1, 18], [0.5, 12.2], [2, 18], [-1, 3]])("level %s draws %s px", (level, px) => {
    expect(barHeight(level)).toBeCloseTo(px, 1);
  });

  it("a steady level L gives L·(1 − 0.7ⁿ); bad and missing entries count as 0", () => {
    let m = Array(16).fill(0);
    for (let n = 0; n < 5; n++) m = smoothLevels(m, Array(16).fill(0.5));
    expect(m[0]).toBeCloseTo(0.5 * (1 - 0.7 ** 5), 9);
    const short = smoothLevels(m, [1, null, "x", NaN, 0, 1, 1, 1, 1]);
    expect(short[1]).toBeCloseTo(m[1]! * 0.7, 9);
    expect(short[15]).toBeCloseTo(m[15]! * 0.7, 9);
    expect(smoothLevels(m, "nonsense").every((v, i) => Math.abs(v - m[i]! * 0.7) < 1e-12)).toBe(true);
  });

  it.each([[0, "0:00"], [59, "0:59"], [60, "1:00"], [750, "12:30"]])("%s s reads %s", (s, text) => {
    expect(timerText(s)).toBe(text);
  });
});

describe("overlay page", () => {
  beforeEach(() => {
    const h = fake().handlers;
    for (const k of Object.keys(h)) delete h[k];
    fake().reset();
    h.get_app_settings = () => settingsRecord({ overlay_position: "bottom", app_language: "en" });
    h.cancel_operation = () => null;
  });

  const show = async (mode: string) => {
    await act(async () => {
      fake().emit("show-overlay", mode);
      await new Promise((r) => setTimeout(r, 0));
    });
  };
  const emit = (event: string, payload?: unknown) => act(() => void fake().emit(event, payload));
  // What the page shows: the first match outside the hidden stage and rows.
  const shown = (root: HTMLElement, selector: string) =>
    [...root.querySelectorAll<HTMLElement>(selector)].find((e) => !e.closest(".off")) ?? null;
  const staged = (root: HTMLElement) => shown(root, ".ov-stage") !== null;

  it("walks arming → recording → working → hidden on the same elements, and cancel sends only the cancel command", async () => {
    const { container } = render(<OverlayApp />);
    expect(staged(container)).toBe(false);
    const elements = [...container.querySelectorAll("*")];
    await show("recording");
    const card = () => container.querySelector(".scard")!;
    expect(card().className).toBe("scard compact ");
    expect(shown(container, ".swave.arming")).toBeTruthy();
    expect(shown(container, ".sspinner")).toBeNull();
    emit("recording-ready");
    emit("mic-level", Array(16).fill(1));
    const bars = [...shown(container, ".swave.ready")!.querySelectorAll<HTMLElement>("span")];
    expect(bars).toHaveLength(9);
    expect(bars[0]!.style.height).toBe(`${barHeight(0.3)}px`);
    fake().reset();
    fireEvent.click(shown(container, "button[aria-label=cancel]")!);
    expect(fake().calls).toEqual([{ cmd: "cancel_operation", args: {} }]);
    await show("transcribing");
    expect(card().className).toBe("scard compact cworking");
    expect(shown(container, ".swave")).toBeNull();
    expect(shown(container, ".swork-label")!.textContent).toBe("Transcribing...");
    await show("processing");
    expect(shown(container, ".swork-label")!.textContent).toBe("Processing...");
    emit("hide-overlay");
    expect(staged(container)).toBe(false);
    expect(shown(container, "button")).toBeNull();
    await show("recording");
    expect([...container.querySelectorAll("*")]).toEqual(elements);
  });

  it("a dictation that heard nothing says so, with nothing to cancel, until the hide", async () => {
    const { container } = render(<OverlayApp />);
    await show("nothing_heard");
    expect(shown(container, "[role=status]")!.textContent).toBe("Nothing was heard");
    expect(shown(container, "button[aria-label=cancel]")).toBeNull();
    emit("hide-overlay");
    expect(staged(container)).toBe(false);
  });

  it.each([
    ["", "", "184", "", false],
    ["", "partial", "392", "partial", true],
    ["Hello", "", "392", "Hello ", true],
    ["Hello", "wor", "392", "Hello wor", true],
  ])("live card with committed %j, tentative %j", async (committed, tentative, _w, paragraph, open) => {
    const { container } = render(<OverlayApp />);
    await show("streaming");
    emit("recording-ready");
    emit("stream-text-event", { committed, tentative });
    const card = container.querySelector(".scard")!;
    expect(card.classList.contains("open")).toBe(open);
    expect(shown(container, ".stext-cap p")!.textContent).toBe(paragraph);
    expect(!!shown(container, ".scaret")).toBe(true);
    expect(!!shown(container, ".stimer")).toBe(open);
    emit("stream-phase-event", { phase: "working", kind: "polishing" });
    expect(shown(container, ".scaret")).toBeNull();
    expect(shown(container, ".swave")).toBeNull();
    expect(shown(container, ".swork-label")!.textContent).toBe("Processing...");
    expect(card.classList.contains(open ? "open" : "working")).toBe(true);
  });

  it("the timer counts only while streaming, shown and ready", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { container } = render(<OverlayApp />);
    await show("streaming");
    emit("stream-text-event", { committed: "a", tentative: "" });
    act(() => void vi.advanceTimersByTime(3000));
    expect(shown(container, ".stimer")!.textContent).toBe("0:00");
    emit("recording-ready");
    act(() => void vi.advanceTimersByTime(3000));
    expect(shown(container, ".stimer")!.textContent).toBe("0:03");
    vi.useRealTimers();
  });

  it("a hide while a show awaits its requests wins; a refused settings read keeps the old position", async () => {
    let answer!: (v: unknown) => void;
    fake().handlers.get_app_settings = () => new Promise((r) => (answer = r));
    const { container } = render(<OverlayApp />);
    act(() => void fake().emit("show-overlay", "recording"));
    emit("hide-overlay");
    await act(async () => {
      answer(settingsRecord({ overlay_position: "top" }));
      await new Promise((r) => setTimeout(r, 0));
    });
    await vi.waitFor(() => expect(fake().namesCalled().filter((n) => n === "get_app_settings").length).toBe(2));
    expect(staged(container)).toBe(false);
    fake().handlers.get_app_settings = () => settingsRecord({ overlay_position: "top" });
    await show("recording");
    expect(container.querySelector(".ov-stage")!.className).toBe("ov-stage top");
    fake().handlers.get_app_settings = () => Promise.reject("refused");
    await show("recording");
    expect(container.querySelector(".ov-stage")!.className).toBe("ov-stage top");
  });

  it.each([["ar", "rtl"], ["en", "ltr"]])("with %s the stage runs %s", async (language, dir) => {
    fake().handlers.get_app_settings = () => settingsRecord({ app_language: language });
    const { container } = render(<OverlayApp />);
    await show("recording");
    await vi.waitFor(() => expect(container.querySelector(".ov-stage")!.getAttribute("dir")).toBe(dir));
    await i18n.changeLanguage("en");
  });

  it("levels move the bars without a render of the page; arming again lets the heights go", async () => {
    const commits = vi.fn();
    const { container } = render(<Profiler id="overlay" onRender={commits}><OverlayApp /></Profiler>);
    await show("recording");
    emit("recording-ready");
    const bars = () => [...shown(container, ".swave")!.querySelectorAll<HTMLElement>("span")].map((b) => b.style.height);
    expect(bars()).toEqual(Array(9).fill(`${barHeight(0)}px`));
    commits.mockClear();
    let level = 0;
    for (let n = 0; n < 30; n++) {
      emit("mic-level", Array(16).fill(1));
      level = level * 0.7 + 0.3;
    }
    expect(commits).not.toHaveBeenCalled();
    expect(bars()).toEqual(Array(9).fill(`${barHeight(level)}px`));
    emit("hide-overlay");
    await show("recording");
    expect(bars()).toEqual(Array(9).fill(""));
    emit("recording-ready");
    expect(bars()).toEqual(Array(9).fill(`${barHeight(0)}px`));
  });

  it("bad payloads never throw", async () => {
    const error = vi.spyOn(console, "error");
    const { container } = render(<OverlayApp />);
    await show("bogus");
    emit("mic-level", { not: "an array" });
    emit("stream-text-event", null);
    emit("stream-phase-event", { phase: 7 });
    expect(staged(container)).toBe(false);
    expect(error).not.toHaveBeenCalled();
  });
});
