import { Activity } from "react";
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Toaster } from "sonner";
import "../../shared/i18n";
import type { HistoryEntry } from "../../shared/types";
import { fake, resetBackEnd, WAIT } from "../sections/testBackEnd";
import { AudioPlayer, filledShare, formatTime, PlaybackCoordinator, wavSeconds } from "./AudioPlayer";
import { formatStamp } from "./entryParts";
import * as entryParts from "./entryParts";
import { AUDIO_EXTENSIONS, FileTranscriptionsSettings, groupByDay } from "./FileTranscriptionsSettings";
import { HistorySettings } from "./HistorySettings";

// Counts the rows that render: each shows its stamp once per render.
vi.mock("./entryParts", async (original) => {
  const parts = await original<typeof import("./entryParts")>();
  return { ...parts, formatStamp: vi.fn(parts.formatStamp) };
});

// Many real clicks per test: generous under a loaded machine, never a timing assertion.
vi.setConfig({ testTimeout: 30000 });

// Stands in for the page's visibility watcher: the test says when the sentinel comes into view.
const watchers: ((seen: { isIntersecting: boolean }[]) => void)[] = [];
class Watcher {
  constructor(private readonly cb: (seen: { isIntersecting: boolean }[]) => void) {}
  observe() {
    watchers.push(this.cb);
  }
  disconnect() {
    const at = watchers.indexOf(this.cb);
    if (at >= 0) watchers.splice(at, 1);
  }
}
// The sentinel comes into view once the section watches it.
async function scrollToEnd() {
  await vi.waitFor(() => expect(watchers.length).toBeGreaterThan(0), WAIT);
  act(() => watchers.slice().forEach((w) => w([{ isIntersecting: true }])));
}

// A 16-bit mono WAV of `data` bytes at `rate` Hz, with an extra chunk of `extra` bytes before them.
function wav(rate: number, data: number, extra = 0): Uint8Array {
  const bytes = new Uint8Array(44 + (extra ? 8 + extra : 0) + data);
  const v = new DataView(bytes.buffer);
  const tag = (at: number, t: string) => [...t].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
  tag(0, "RIFF"); v.setUint32(4, bytes.length - 8, true); tag(8, "WAVE");
  tag(12, "fmt "); v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true);
  v.setUint32(24, rate, true); v.setUint32(28, rate * 2, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true);
  let at = 36;
  if (extra) { tag(at, "LIST"); v.setUint32(at + 4, extra, true); at += 8 + extra; }
  tag(at, "data"); v.setUint32(at + 4, data, true);
  return bytes;
}

const row = (id: number, over: Partial<HistoryEntry> = {}): HistoryEntry => ({
  id, file_name: `rec-${id}.wav`, timestamp: 1767225600 + id * 60, saved: false, title: "", transcription_text: `text ${id}`,
  post_processed_text: null, post_process_prompt: null, source: "microphone", post_process_requested: false, ...over,
});

function history(rows: HistoryEntry[]) {
  const h = resetBackEnd();
  h.get_history_entries = ({ cursor, limit }) => {
    const older = rows.filter((r) => cursor === null || r.id < (cursor as number));
    return { entries: older.slice(0, limit as number), has_more: older.length > (limit as number) };
  };
  return h;
}
const pages = () => fake().calls.filter((c) => c.cmd === "get_history_entries").map((c) => c.args);
const texts = () => screen.getAllByRole("listitem").map((li) => li.querySelector("p")?.textContent);

// The layout jsdom does not make: a view of `view` px that scrolls the list, rows of 100 px.
let view = 4000;
let scrolled = 0;
const layout = {
  clientHeight: { get: () => view },
  scrollTop: { get: () => scrolled, set: (top: number) => void (scrolled = top) },
  offsetHeight: { get(this: HTMLElement) { return this.tagName === "LI" ? 100 : 0; } },
};
beforeEach(() => {
  view = 4000;
  scrolled = 0;
  vi.stubGlobal("IntersectionObserver", Watcher);
  vi.spyOn(console, "error").mockImplementation(() => {});
  for (const [name, get] of Object.entries(layout)) Object.defineProperty(HTMLElement.prototype, name, { configurable: true, ...get });
});
afterEach(() => {
  vi.unstubAllGlobals();
  for (const name of Object.keys(layout)) delete (HTMLElement.prototype as unknown as Record<string, unknown>)[name];
});

describe("history section", () => {
  const all = Array.from({ length: 31 }, (_, i) => row(31 - i));

  it("31 rows load 30, then 1 from the 30th id, then stop", async () => {
    history(all);
    render(<HistorySettings />);
    expect(screen.getByText("Loading history...")).toBeTruthy();
    await screen.findByText("text 31");
    expect(screen.getAllByRole("listitem")).toHaveLength(30);
    await scrollToEnd();
    await screen.findByText("text 1");
    // The last page said there is no more: the sentinel is no longer watched.
    await vi.waitFor(() => expect(watchers).toHaveLength(0), WAIT);
    expect(pages()).toEqual([{ cursor: null, limit: 30 }, { cursor: 2, limit: 30 }]);
  });

  it("hidden, the section lets the pages it scrolled through go and reads the first page again when shown", async () => {
    history(all);
    const shown = (mode: "visible" | "hidden") => (
      <Activity mode={mode}>
        <HistorySettings />
      </Activity>
    );
    const { container, rerender } = render(shown("visible"));
    await screen.findByText("text 31");
    await scrollToEnd();
    await screen.findByText("text 1");
    rerender(shown("hidden"));
    await vi.waitFor(() => expect(container.querySelectorAll("li")).toHaveLength(0), WAIT);
    expect(fake().listenerCount("history-update-payload")).toBe(0);
    rerender(shown("visible"));
    await screen.findByText("text 31");
    expect(screen.getAllByRole("listitem")).toHaveLength(30);
    expect(pages()).toEqual([{ cursor: null, limit: 30 }, { cursor: 2, limit: 30 }, { cursor: null, limit: 30 }]);
  });

  it("stars at once and takes a refused star back; a refused delete reloads the truth", async () => {
    const h = history([row(2), row(1)]);
    h.toggle_history_entry_saved = () => Promise.reject("locked");
    h.delete_history_entry = () => Promise.reject("locked");
    render(<HistorySettings />);
    await screen.findByText("text 2");
    const first = screen.getAllByRole("listitem")[0]!;
    await userEvent.click(within(first).getByRole("button", { name: "Save transcription" }));
    await vi.waitFor(() => expect(within(first).getByRole("button", { name: "Save transcription" })).toBeTruthy(), WAIT);
    expect(fake().namesCalled()).toContain("toggle_history_entry_saved");
    await userEvent.click(within(first).getByRole("button", { name: "Delete entry" }));
    await vi.waitFor(() => expect(pages()).toHaveLength(2), WAIT);
    expect(await screen.findByText("text 2")).toBeTruthy();
  });

  it("an optimistic delete of the last row shows the empty text", async () => {
    const h = history([row(1)]);
    h.delete_history_entry = () => null;
    render(<HistorySettings />);
    await userEvent.click(await screen.findByRole("button", { name: "Delete entry" }));
    expect(screen.getByText("No transcriptions yet. Start recording to build your history!")).toBeTruthy();
    expect(fake().calls).toContainEqual({ cmd: "delete_history_entry", args: { id: 1 } });
  });

  it("follows added and updated rows, skipping transcribed files; paging continues from the last row", async () => {
    history(all);
    render(<HistorySettings />);
    await screen.findByText("text 31");
    // The store has each change before it announces it.
    const added = row(40, { transcription_text: "new one" });
    const updated = row(31, { transcription_text: "hello. world!" });
    all.unshift(added);
    act(() => void fake().emit("history-update-payload", { action: "added", entry: added }));
    act(() => void fake().emit("history-update-payload", { action: "added", entry: row(41, { source: "file" }) }));
    all[1] = updated;
    act(() => void fake().emit("history-update-payload", { action: "updated", entry: updated }));
    expect(texts().slice(0, 2)).toEqual(["new one", "hello. world!"]);
    expect(screen.queryByText("text 41")).toBeNull();
    // The new row makes the list read again as many rows as it holds, one more than before.
    await vi.waitFor(() => expect(pages()[1]).toEqual({ cursor: null, limit: 31 }), WAIT);
    expect(texts().slice(0, 2)).toEqual(["new one", "hello. world!"]);
    await scrollToEnd();
    await screen.findByText("text 1");
    expect(pages().at(-1)).toEqual({ cursor: 2, limit: 30 });
  });

  it("rows the store let go as it wrote a new one leave the open list", async () => {
    const rows = [row(3), row(2), row(1)];
    history(rows);
    render(<HistorySettings />);
    await screen.findByText("text 1");
    // A limit of three: writing the fourth removes the oldest, and nothing announces that.
    rows.unshift(row(4));
    rows.pop();
    act(() => void fake().emit("history-update-payload", { action: "added", entry: rows[0] }));
    expect(texts()).toEqual(["text 4", "text 3", "text 2", "text 1"]);
    await vi.waitFor(() => expect(texts()).toEqual(["text 4", "text 3", "text 2"]), WAIT);
    // Two at once while the first read is under way: one more read follows, not one each.
    rows.unshift(row(6), row(5));
    rows.splice(3);
    act(() => {
      fake().emit("history-update-payload", { action: "added", entry: row(5) });
      fake().emit("history-update-payload", { action: "added", entry: row(6) });
    });
    await vi.waitFor(() => expect(texts()).toEqual(["text 6", "text 5", "text 4"]), WAIT);
    expect(pages()).toHaveLength(4);
  });

  it("a failed re-transcription says so and keeps the text; an empty text cannot be copied", async () => {
    const h = history([row(2), row(1, { transcription_text: "" })]);
    h.retry_history_entry_transcription = () => Promise.reject("no model");
    render(<><HistorySettings /><Toaster /></>);
    await screen.findByText("text 2");
    const [first, second] = screen.getAllByRole("listitem");
    await userEvent.click(within(first!).getByRole("button", { name: "Re-transcribe" }));
    expect(await screen.findByText("Failed to re-transcribe. Please try again.")).toBeTruthy();
    expect(within(first!).getByText("text 2")).toBeTruthy();
    expect(within(second!).getByText("Transcription failed. You can re-transcribe using the retry icon.")).toBeTruthy();
    expect(within(second!).getByRole("button", { name: "Copy transcription to clipboard" }).hasAttribute("disabled")).toBe(true);
  });

  it("a row whose recording could not be saved shows its text with no player and no re-transcription", async () => {
    history([row(2), row(1, { file_name: "" })]);
    render(<HistorySettings />);
    await screen.findByText("text 1");
    const [kept, bare] = screen.getAllByRole("listitem");
    expect(within(kept!).getByRole("button", { name: "Play" })).toBeTruthy();
    expect(within(kept!).getByRole("button", { name: "Re-transcribe" })).toBeTruthy();
    expect(within(bare!).getByText("text 1")).toBeTruthy();
    expect(within(bare!).queryByRole("button", { name: "Play" })).toBeNull();
    expect(within(bare!).queryByRole("button", { name: "Re-transcribe" })).toBeNull();
    expect(within(bare!).getByRole("button", { name: "Copy transcription to clipboard" })).toBeTruthy();
  });

  it("a dictation the back end could not write is marked as not saved until its row takes its place", async () => {
    history([row(-2, { transcription_text: "kept" }), row(1)]);
    render(<HistorySettings />);
    await screen.findByText("kept");
    const [kept, written] = screen.getAllByRole("listitem");
    expect(within(kept!).getByText("Not saved to disk").getAttribute("title")).toMatch(/only until Murvelle closes/);
    expect(within(written!).queryByText("Not saved to disk")).toBeNull();
    act(() => void fake().emit("history-update-payload", { action: "deleted", id: -2 }));
    act(() => void fake().emit("history-update-payload", { action: "added", entry: row(2, { transcription_text: "kept" }) }));
    expect(texts()).toEqual(["kept", "text 1"]);
    expect(screen.queryByText("Not saved to disk")).toBeNull();
  });

  it("playback reads the recording through the file service as a WAV blob", async () => {
    const h = history([row(1)]);
    h.get_audio_file_path = ({ fileName }) => `/data/recordings/${fileName}`;
    h["plugin:fs|read_file"] = () => [82, 73, 70, 70];
    const made: Blob[] = [];
    URL.createObjectURL = (b: Blob) => (made.push(b), "blob:rec-1");
    URL.revokeObjectURL = () => {};
    vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue();
    render(<HistorySettings />);
    await userEvent.click(await screen.findByRole("button", { name: "Play" }));
    await vi.waitFor(() => expect(HTMLMediaElement.prototype.play).toHaveBeenCalled(), WAIT);
    expect(fake().calls.find((c) => c.cmd === "plugin:fs|read_file")?.args).toEqual({ path: "/data/recordings/rec-1.wav" });
    expect(made[0]!.type).toBe("audio/wav");
    expect(made[0]!.size).toBe(4);
  });

  // Each case its own file: the page keeps the lengths it has read by file name.
  it.each([
    ["3 s", "short.wav", wav(16000, 3 * 32000), "0:03"],
    ["1 min 23 s", "long.wav", wav(16000, 2 * 83 * 16000), "1:23"],
  ])("a row shows the length of a %s recording from its header alone", async (_c, name, file, shown) => {
    const h = history([row(1, { file_name: name })]);
    h.get_audio_file_path = ({ fileName }) => `/data/recordings/${fileName}`;
    h["plugin:fs|read_file"] = () => Promise.reject("the whole recording was read");
    h["plugin:fs|open"] = ({ path }) => (path === `/data/recordings/${name}` ? 7 : Promise.reject("no such file"));
    h["plugin:fs|fstat"] = () => ({ isFile: true, isDirectory: false, isSymlink: false, size: file.length });
    h["plugin:fs|read"] = ({ len }) => Array.from(file.subarray(0, len as number));
    h["plugin:resources|close"] = () => null;
    render(<HistorySettings />);
    const item = await screen.findByRole("listitem");
    await vi.waitFor(() => expect(within(item).getByText(shown)).toBeTruthy(), WAIT);
    const read = fake().calls.filter((c) => c.cmd === "plugin:fs|read").map((c) => c.args.len as number);
    expect(read.reduce((a, b) => a + b, 0)).toBeLessThan(file.length / 20);
    expect(fake().namesCalled()).not.toContain("plugin:fs|read_file");
    await vi.waitFor(() => expect(fake().calls).toContainEqual({ cmd: "plugin:resources|close", args: { rid: 7 } }), WAIT);
  });

  it.each([
    ["2 s of 16 kHz mono", wav(16000, 64000), 2],
    ["data cut short", wav(16000, 64000).subarray(0, 44 + 16000), 0.5],
    ["a chunk before the data", wav(8000, 16000, 6), 1],
    ["no WAV", new Uint8Array([82, 73, 70, 70]), null],
  ])("the header of %s gives %s s", (_, bytes, seconds) => expect(wavSeconds(bytes as Uint8Array)).toBe(seconds));

  // The file's first bytes with its size: the size, not the bytes read, bounds the data.
  it.each([
    ["the whole data there", 44 + 64000, 2],
    ["data cut short", 44 + 16000, 0.5],
    ["nothing after the header", 44, 0],
  ])("a header read alone, %s, gives its length", (_, size, seconds) => expect(wavSeconds(wav(16000, 64000).subarray(0, 44), size)).toBe(seconds));

  it("the press itself starts the player, before the recording has been read", async () => {
    const h = history([row(1)]);
    h.get_audio_file_path = () => new Promise(() => {});
    const play = vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue();
    render(<HistorySettings />);
    const button = await screen.findByRole("button", { name: "Play" });
    play.mockClear();
    // A plain synchronous click: anything started after an await is outside the press.
    act(() => void button.click());
    expect(play).toHaveBeenCalledTimes(1);
    expect(play.mock.contexts[0]).toBeInstanceOf(HTMLAudioElement);
  });

  it("starting a second player pauses the first", () => {
    const pause = vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
    const { container } = render(
      <PlaybackCoordinator>
        <AudioPlayer src="a.wav" />
        <AudioPlayer src="b.wav" />
      </PlaybackCoordinator>,
    );
    const [a, b] = Array.from(container.querySelectorAll("audio"));
    act(() => void a!.dispatchEvent(new Event("play")));
    act(() => void b!.dispatchEvent(new Event("play")));
    expect(pause.mock.contexts).toEqual([a]);
  });

  it.each([
    [[0, 0], 0], [[5, 10], 50], [[9.95, 10], 100], [[12, 10], 100], [[-1, 10], 0],
  ])("fill of %j is %d", ([p, d], share) => expect(filledShare(p!, d!)).toBe(share));

  it.each([[0, "0:00"], [65.4, "1:05"], [NaN, "0:00"], [Infinity, "0:00"]])("time %d reads %s", (s, text) => expect(formatTime(s)).toBe(text));

  it("a long list keeps only a screenful of rows in the page, and a star renders only its row", async () => {
    view = 800;
    history(Array.from({ length: 300 }, (_, i) => row(300 - i)));
    render(<HistorySettings />);
    await screen.findByText("text 300");
    const scrollTo = (top: number) => act(() => {
      document.documentElement.scrollTop = top;
      document.documentElement.dispatchEvent(new Event("scroll"));
    });
    // The list's height: what is loaded, the rows not yet measured at their estimate.
    const loadedEnd = () => parseFloat(screen.getByRole("list").parentElement!.style.height);
    // The second page comes by the sentinel's watcher; each later one by the scroll that
    // brings the last loaded row into view, with no watcher's report.
    let end = loadedEnd();
    await scrollToEnd();
    for (let page = 2; page <= 10; page++) {
      await vi.waitFor(() => expect(pages()).toHaveLength(page), WAIT);
      await vi.waitFor(() => expect(loadedEnd()).toBeGreaterThan(end), WAIT);
      end = loadedEnd();
      // The end of what is loaded, scrolled to, is in the page; the rows far above it are not.
      scrollTo(end - view);
      expect(await screen.findByText(`text ${301 - page * 30}`, {}, WAIT)).toBeTruthy();
      expect(screen.queryByText("text 300")).toBeNull();
      expect(screen.getAllByRole("listitem").length).toBeLessThanOrEqual(20);
    }
    expect(pages()).toHaveLength(10);
    expect(screen.getAllByRole("listitem").at(-1)!.getAttribute("aria-setsize")).toBe("300");
    scrollTo(0);
    await screen.findByText("text 300");
    const shown = screen.getAllByRole("listitem");
    expect(shown[0]!.getAttribute("aria-posinset")).toBe("1");

    const stamps = vi.mocked(entryParts.formatStamp);
    stamps.mockClear();
    fake().handlers.toggle_history_entry_saved = () => null;
    await userEvent.click(within(shown[0]!).getByRole("button", { name: "Save transcription" }));
    await vi.waitFor(() => expect(within(screen.getAllByRole("listitem")[0]!).getByRole("button", { name: "Remove from saved" })).toBeTruthy(), WAIT);
    expect(stamps).toHaveBeenCalledTimes(1);
  });

  it("stamps of one language share one formatter", () => {
    const made: unknown[] = [];
    class Counted extends Intl.DateTimeFormat {
      constructor(...args: ConstructorParameters<typeof Intl.DateTimeFormat>) {
        super(...args);
        made.push(args[0]);
      }
    }
    const real = new Intl.DateTimeFormat("de-AT", { year: "numeric", month: "long", day: "numeric", hour: "2-digit", minute: "2-digit" });
    vi.stubGlobal("Intl", { ...Intl, DateTimeFormat: Counted });
    const texts = Array.from({ length: 50 }, (_, i) => formatStamp(1767225600 + i * 86400, "de-AT"));
    formatStamp(1767225600, "de-AT", false);
    expect(texts[0]).toBe(real.format(new Date(1767225600000)));
    expect(made).toEqual(["de-AT", "de-AT"]);  // one with the time, one without
  });

  it("a timestamp that is not a number reads as its raw text", () => {
    expect(formatStamp("yesterday", "en")).toBe("yesterday");
    expect(formatStamp(0, "en")).toMatch(/1970/);
  });
});

describe("file transcriptions", () => {
  const day = (d: number, h: number) => Date.UTC(2026, 0, d, h) / 1000;

  it("groups entries by day in the order returned", () => {
    const groups = groupByDay([row(3, { timestamp: day(5, 12) }), row(2, { timestamp: day(5, 9) }), row(1, { timestamp: day(4, 12) })], "en");
    expect(groups.map(([label, list]) => [label, list.map((e) => e.id)])).toEqual([["January 5, 2026", [3, 2]], ["January 4, 2026", [1]]]);
  });

  it("the dialog offers Audio Files with eight extensions; a chosen file is transcribed, cancelling sends nothing", async () => {
    const h = resetBackEnd();
    let entries: HistoryEntry[] = [];
    h.get_file_transcription_entries = () => entries;
    let answer: string | null = null;
    h["plugin:dialog|open"] = () => answer;
    h.transcribe_file = () => {
      entries = [row(9, { source: "file", transcription_text: "hello. world!" })];
      fake().emit("history-update-payload", { action: "added", entry: entries[0] });
      return null;
    };
    render(<FileTranscriptionsSettings />);
    expect(await screen.findByText("No file transcriptions yet")).toBeTruthy();
    const button = screen.getByRole("button", { name: "Transcribe File" });
    await userEvent.click(button);
    expect(fake().calls.find((c) => c.cmd === "plugin:dialog|open")?.args).toEqual({
      options: { multiple: false, directory: false, filters: [{ name: "Audio Files", extensions: AUDIO_EXTENSIONS }] },
    });
    expect(AUDIO_EXTENSIONS).toEqual(["mp3", "wav", "flac", "ogg", "m4a", "aac", "opus", "wma"]);
    expect(fake().namesCalled()).not.toContain("transcribe_file");
    expect(button.hasAttribute("disabled")).toBe(false);
    answer = "/tmp/tone.wav";
    await userEvent.click(button);
    expect(await screen.findByText("hello. world!")).toBeTruthy();
    expect(fake().calls).toContainEqual({ cmd: "transcribe_file", args: { filePath: "/tmp/tone.wav" } });
  });

  it("a star shows its bar only after the back end's event", async () => {
    const h = resetBackEnd();
    let entries = [row(1, { source: "file" })];
    h.get_file_transcription_entries = () => entries;
    h.toggle_history_entry_saved = () => null;
    render(<FileTranscriptionsSettings />);
    await userEvent.click(await screen.findByRole("button", { name: "Save transcription" }));
    expect(screen.getByRole("listitem").dataset.saved).toBe("false");
    entries = [{ ...entries[0]!, saved: true }];
    act(() => void fake().emit("history-update-payload", { action: "toggled", id: 1 }));
    await vi.waitFor(() => expect(screen.getByRole("listitem").dataset.saved).toBe("true"), WAIT);
  });
});
