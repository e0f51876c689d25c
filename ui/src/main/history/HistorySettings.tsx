import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { FolderOpen, RotateCcw, Star, Trash2 } from "lucide-react";
import { callWrapped, type CommandResult } from "../../shared/bindings";
import { platformName } from "../../shared/platform";
import { invoke, listen } from "../../shared/shell";
import type { HistoryEntry, HistoryUpdatePayload, PaginatedHistory } from "../../shared/types";
import { Button } from "../controls/inputs";
import { SectionPage } from "../sections/SectionPage";
import { AudioPlayer, PlaybackCoordinator, wavSeconds } from "./AudioPlayer";
import { CopyButton, formatStamp, IconButton } from "./entryParts";

export const PAGE_SIZE = 30;
// The most rows the store gives in one page.
const STORE_PAGE_MAX = 100;
// A row's height before it is measured: a line of stamp and buttons, two of text, the player.
const ROW_ESTIMATE = 112;

function sameEntry(a: HistoryEntry, b: HistoryEntry): boolean {
  const keys = Object.keys(a) as (keyof HistoryEntry)[];
  return keys.length === Object.keys(b).length && keys.every((k) => a[k] === b[k]);
}

async function audioPath(fileName: string): Promise<string | null> {
  try {
    const reply = await callWrapped<string>("get_audio_file_path", { fileName });
    return reply.status === "error" ? null : reply.data;
  } catch (error) {
    console.error("Failed to get audio file path:", error);
    return null;
  }
}

type FileBytes = ArrayBuffer | number[] | Uint8Array;
const asBytes = (data: FileBytes) => (data instanceof ArrayBuffer ? new Uint8Array(data) : Uint8Array.from(data as ArrayLike<number>));

// The recording's bytes, through the shell's file reading (the Linux page has no asset address).
async function audioBytes(path: string): Promise<Uint8Array> {
  return asBytes(await invoke<FileBytes>("plugin:fs|read_file", { path }));
}

// Enough for a WAV's header chunks before its data.
const HEADER_BYTES = 4096;

// The recording's first bytes and its size, without reading its body.
async function audioHeader(path: string): Promise<{ head: Uint8Array; size: number }> {
  const rid = await invoke<number>("plugin:fs|open", { path, options: { read: true } });
  try {
    const { size } = await invoke<{ size: number }>("plugin:fs|fstat", { rid });
    return { head: asBytes(await invoke<FileBytes>("plugin:fs|read", { rid, len: HEADER_BYTES })), size };
  } finally {
    await invoke("plugin:resources|close", { rid }).catch(() => {});
  }
}

// The recording of a row as an address the audio element can play.
async function audioUrl(fileName: string): Promise<string | null> {
  const path = await audioPath(fileName);
  if (path === null) return null;
  if (platformName() === "linux") return URL.createObjectURL(new Blob([(await audioBytes(path)) as BlobPart], { type: "audio/wav" }));
  return `asset://localhost/${encodeURIComponent(path)}`;
}

// Lengths already read, by file name (a recording never changes): a row that scrolls out of the
// windowed list and back is not read again. Bounded, oldest first out.
const knownLengths = new Map<string, number>();
const KNOWN_LENGTHS_MAX = 1000;

// The length a row shows before its recording is played, from the WAV header. Only on Linux, where
// the shell reads files for the page; elsewhere the audio element's metadata gives it.
function useRecordingLength(fileName: string) {
  const [length, setLength] = useState<number | null>(() => knownLengths.get(fileName) ?? null);
  useEffect(() => {
    if (platformName() !== "linux" || fileName === "") return;
    const known = knownLengths.get(fileName);
    if (known !== undefined) {
      setLength(known);
      return;
    }
    let live = true;
    void (async () => {
      const path = await audioPath(fileName);
      const read = path === null ? null : await audioHeader(path).catch(() => null);
      if (!read) return;
      const seconds = wavSeconds(read.head, read.size);
      if (seconds !== null) {
        if (knownLengths.size >= KNOWN_LENGTHS_MAX) knownLengths.delete(knownLengths.keys().next().value!);
        knownLengths.set(fileName, seconds);
      }
      if (live) setLength(seconds);
    })();
    return () => {
      live = false;
    };
  }, [fileName]);
  return length;
}

// The row's content; its list item belongs to the windowed list. It renders again only when its
// entry changes: the list hands it callbacks that never change.
const HistoryEntryRow = memo(function HistoryEntryRow({
  entry,
  onToggleSaved,
  onDelete,
}: {
  entry: HistoryEntry;
  onToggleSaved: (id: number) => void;
  onDelete: (id: number) => void;
}) {
  const { t, i18n } = useTranslation();
  const [retrying, setRetrying] = useState(false);
  const text = entry.transcription_text;
  // A dictation whose recording could not be written keeps its text alone.
  const hasRecording = entry.file_name !== "";
  const length = useRecordingLength(entry.file_name);
  // Kept by the back end in memory because its row could not be written: the database never
  // gives an id below zero.
  const unwritten = entry.id < 0;
  const retry = async () => {
    setRetrying(true);
    try {
      const reply = await callWrapped("retry_history_entry_transcription", { id: entry.id });
      if (reply.status === "error") throw new Error(reply.error);
    } catch (error) {
      console.error("Failed to re-transcribe:", error);
      toast.error(t("settings.history.retranscribeError"));
    } finally {
      setRetrying(false);
    }
  };
  return (
    <>
      <div className="flex items-center justify-between gap-2">
        <span className="flex items-center gap-2">
          <span className="text-xs text-mid-gray">{formatStamp(entry.timestamp, i18n.language)}</span>
          {unwritten && (
            <span title={t("settings.history.notSavedHint")} className="rounded bg-red-500/10 px-1.5 text-xs text-red-500">
              {t("settings.history.notSaved")}
            </span>
          )}
        </span>
        <div className="flex items-center">
          <CopyButton text={text} label={t("settings.history.copyToClipboard")} disabled={retrying || text.trim() === ""} />
          <IconButton label={entry.saved ? t("settings.history.unsave") : t("settings.history.save")} pressed={entry.saved} disabled={retrying} onClick={() => onToggleSaved(entry.id)}>
            <Star size={14} aria-hidden="true" className={entry.saved ? "fill-logo-primary text-logo-primary" : ""} />
          </IconButton>
          {hasRecording && (
            <IconButton label={t("settings.history.retranscribe")} disabled={retrying} onClick={() => void retry()}>
              <RotateCcw size={14} aria-hidden="true" className={retrying ? "animate-[spin_1s_linear_infinite_reverse]" : ""} />
            </IconButton>
          )}
          <IconButton label={t("settings.history.delete")} disabled={retrying} onClick={() => onDelete(entry.id)}>
            <Trash2 size={14} aria-hidden="true" />
          </IconButton>
        </div>
      </div>
      {retrying ? (
        <p className="animate-pulse text-sm italic">{t("settings.history.transcribing")}</p>
      ) : text ? (
        <p dir="auto" className="select-text whitespace-pre-wrap break-words text-sm italic">{text}</p>
      ) : (
        <p className="text-sm italic text-mid-gray">{t("settings.history.transcriptionFailed")}</p>
      )}
      {hasRecording && <AudioPlayer length={length} onLoadRequest={() => audioUrl(entry.file_name)} />}
    </>
  );
});

// The element that scrolls the list: the nearest scrolling ancestor, else the document's.
function scrollParent(el: HTMLElement | null): HTMLElement | null {
  for (let at = el?.parentElement ?? null; at; at = at.parentElement) {
    const overflow = getComputedStyle(at).overflowY;
    if (overflow === "auto" || overflow === "scroll") return at;
  }
  return (document.scrollingElement as HTMLElement | null) ?? document.documentElement;
}

// Only the rows in and near the view are in the page, so its cost and memory stay those of a
// screenful however long the list has grown.
function WindowedRows({
  entries,
  hasMore,
  onToggleSaved,
  onDelete,
  onEndShown,
}: {
  entries: HistoryEntry[];
  hasMore: boolean;
  onToggleSaved: (id: number) => void;
  onDelete: (id: number) => void;
  onEndShown: () => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [scroller, setScroller] = useState<HTMLElement | null>(null);
  const [margin, setMargin] = useState(0);
  useLayoutEffect(() => {
    const el = scrollParent(box.current);
    setScroller(el);
    if (el && box.current) setMargin(box.current.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop);
  }, []);
  const rows = useVirtualizer({
    count: entries.length,
    getScrollElement: () => scroller,
    estimateSize: () => ROW_ESTIMATE,
    getItemKey: (index) => entries[index]!.id,
    overscan: 4,
    scrollMargin: margin,
  });
  const shown = rows.getVirtualItems();
  const top = shown.length > 0 ? shown[0]!.start - margin : 0;
  // A scroll that brings the last loaded row in asks for the next page in the same task: the
  // sentinel's watcher tells only after the rows at the new end are laid out and measured,
  // tens of milliseconds later.
  const lastShown = shown.length > 0 ? shown[shown.length - 1]!.index : -1;
  const scrolled = (rows.scrollOffset ?? 0) > margin;
  useEffect(() => {
    if (scrolled && lastShown === entries.length - 1) onEndShown();
  }, [scrolled, lastShown, entries.length, onEndShown]);
  return (
    <div ref={box} style={{ height: rows.getTotalSize(), position: "relative" }}>
      <ul className="divide-y divide-mid-gray/20" style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${top}px)` }}>
        {shown.map((item) => {
          const e = entries[item.index]!;
          return (
            <li
              key={e.id}
              ref={rows.measureElement}
              data-index={item.index}
              aria-posinset={item.index + 1}
              aria-setsize={hasMore ? -1 : entries.length}
              className="flex flex-col gap-1 px-4 py-3"
            >
              <HistoryEntryRow entry={e} onToggleSaved={onToggleSaved} onDelete={onDelete} />
            </li>
          );
        })}
      </ul>
    </div>
  );
}

export function HistorySettings() {
  const { t } = useTranslation();
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [hasMore, setHasMore] = useState(true);
  const inFlight = useRef(false);
  const sentinel = useRef<HTMLDivElement>(null);
  const live = useRef(true);
  const afterLoad = useRef(() => {});
  const rereading = useRef(false);
  const moreWanted = useRef(false);

  const loadPage = useCallback(async (cursor?: number) => {
    const full = cursor === undefined;
    if (!full && inFlight.current) {
      // The end came into view while the rows were being read again: the next page follows.
      if (rereading.current) moreWanted.current = true;
      return;
    }
    inFlight.current = true;
    if (full) setLoading(true);
    try {
      const reply = await callWrapped<PaginatedHistory>("get_history_entries", { cursor: full ? null : cursor, limit: PAGE_SIZE });
      if (reply.status === "ok" && live.current) {
        setEntries((list) => (full ? reply.data.entries : [...list, ...reply.data.entries]));
        setHasMore(reply.data.has_more);
      }
    } catch (error) {
      console.error("Failed to load history:", error);
    } finally {
      inFlight.current = false;
      if (live.current) setLoading(false);
      afterLoad.current();
    }
  }, []);

  // The store applies its limit and retention period as it writes a dictation and announces none
  // of the rows that this removed: after a new row, as many rows as are loaded are read again, so
  // the list shows only what the store still has, however long History stays open.
  const loaded = useRef(0);
  loaded.current = entries.length;
  const rereadWanted = useRef(false);
  const reread = useCallback(async (added = 0) => {
    if (inFlight.current) {
      rereadWanted.current = true;
      return;
    }
    inFlight.current = true;
    rereading.current = true;
    try {
      // A row just added is not counted yet: its list is drawn after this starts.
      const want = loaded.current + added;
      const fresh: HistoryEntry[] = [];
      let cursor: number | null = null;
      let more = true;
      while (more && fresh.length < want) {
        const limit = Math.min(STORE_PAGE_MAX, Math.max(PAGE_SIZE, want - fresh.length));
        const reply: CommandResult<PaginatedHistory> = await callWrapped<PaginatedHistory>("get_history_entries", { cursor, limit });
        if (reply.status !== "ok" || !live.current) return;
        fresh.push(...reply.data.entries);
        more = reply.data.has_more;
        const last: HistoryEntry | undefined = reply.data.entries[reply.data.entries.length - 1];
        if (!last) break;
        cursor = last.id;
      }
      // Rows that did not change keep their objects, so that only what changed is drawn again.
      setEntries((list) => {
        const held = new Map(list.map((e) => [e.id, e]));
        const merged = fresh.map((e) => {
          const old = held.get(e.id);
          return old && sameEntry(old, e) ? old : e;
        });
        return merged.length === list.length && merged.every((e, i) => e === list[i]) ? list : merged;
      });
      setHasMore(more);
    } catch (error) {
      console.error("Failed to load history:", error);
    } finally {
      inFlight.current = false;
      rereading.current = false;
      afterLoad.current();
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void loadPage();
    const off = listen<HistoryUpdatePayload>("history-update-payload", ({ payload }) => {
      if (payload.action === "added") {
        // The pages hold dictations only; transcribed files have their own section.
        if (payload.entry.source === "file") return;
        setEntries((list) => [payload.entry, ...list]);
        void reread(1);
      } else if (payload.action === "updated") {
        setEntries((list) => list.map((e) => (e.id === payload.entry.id ? payload.entry : e)));
      } else if (payload.action === "deleted") {
        // An entry kept in memory leaves its place when its row is written, which comes as added.
        setEntries((list) => list.filter((e) => e.id !== payload.id));
      }
    });
    return () => {
      live.current = false;
      void off.then((f) => f());
      // A hidden section keeps its state: the pages scrolled through are let go, and the next
      // visit starts from the first page again.
      setEntries([]);
      setHasMore(true);
      setLoading(true);
    };
  }, [loadPage, reread]);

  const lastId = entries.length > 0 ? entries[entries.length - 1]!.id : undefined;
  // A watcher's report can arrive after the list moved on; it acts on the list as it is now.
  const now = useRef({ loading, hasMore, lastId });
  now.current = { loading, hasMore, lastId };
  const loadMore = useCallback(() => {
    const { loading, hasMore, lastId } = now.current;
    if (!loading && hasMore && lastId !== undefined) void loadPage(lastId);
  }, [loadPage]);
  // What came while the rows were being read is done once that read ends: a new row's read, or
  // else the next page.
  afterLoad.current = () => {
    if (!live.current) return;
    if (rereadWanted.current) {
      rereadWanted.current = false;
      void reread();
    } else if (moreWanted.current) {
      moreWanted.current = false;
      loadMore();
    }
  };
  useEffect(() => {
    if (loading || !hasMore || !sentinel.current || lastId === undefined) return;
    const watcher = new IntersectionObserver((seen) => {
      if (seen.some((s) => s.isIntersecting)) loadMore();
    });
    watcher.observe(sentinel.current);
    return () => watcher.disconnect();
  }, [loading, hasMore, loadMore, lastId]);

  const toggleSaved = useCallback((id: number) => {
    const flip = () => setEntries((list) => list.map((e) => (e.id === id ? { ...e, saved: !e.saved } : e)));
    flip();
    void (async () => {
      try {
        const reply = await callWrapped("toggle_history_entry_saved", { id });
        if (reply.status === "error") flip();
      } catch (error) {
        console.error("Failed to toggle saved status:", error);
        flip();
      }
    })();
  }, []);
  const remove = useCallback(
    (id: number) => {
      setEntries((list) => list.filter((e) => e.id !== id));
      void (async () => {
        try {
          const reply = await callWrapped("delete_history_entry", { id });
          if (reply.status === "error") void loadPage();
        } catch (error) {
          console.error("Failed to delete entry:", error);
          void loadPage();
        }
      })();
    },
    [loadPage],
  );
  const openFolder = async () => {
    try {
      const reply = await callWrapped("open_recordings_folder");
      if (reply.status === "error") console.error("Failed to open recordings folder:", reply.error);
    } catch (error) {
      console.error("Failed to open recordings folder:", error);
    }
  };

  return (
    <SectionPage titleKey="settings.history.title">
      <div className="flex flex-col gap-2">
        <div className="flex items-center justify-between px-1">
          <h2 className="text-xs font-medium uppercase tracking-wide text-mid-gray">{t("settings.history.title")}</h2>
          <Button variant="secondary" size="sm" title={t("settings.history.openFolder")} onClick={() => void openFolder()} className="flex items-center gap-1">
            <FolderOpen size={14} aria-hidden="true" />
            {t("settings.history.openFolder")}
          </Button>
        </div>
        <div className="rounded-lg border border-mid-gray/20">
          {loading ? (
            <p className="px-4 py-3 text-sm text-mid-gray">{t("settings.history.loading")}</p>
          ) : entries.length === 0 ? (
            <p className="px-4 py-3 text-sm text-mid-gray">{t("settings.history.empty")}</p>
          ) : (
            <PlaybackCoordinator>
              <WindowedRows entries={entries} hasMore={hasMore} onToggleSaved={toggleSaved} onDelete={remove} onEndShown={loadMore} />
              <div ref={sentinel} aria-hidden="true" className="h-px" />
            </PlaybackCoordinator>
          )}
        </div>
      </div>
    </SectionPage>
  );
}
