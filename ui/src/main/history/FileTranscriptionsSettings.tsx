import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { FileAudio, Star, Trash2 } from "lucide-react";
import { callWrapped } from "../../shared/bindings";
import { invoke, listen } from "../../shared/shell";
import type { HistoryEntry } from "../../shared/types";
import { Button } from "../controls/inputs";
import { reportFailure } from "../sections/failures";
import { SectionPage } from "../sections/SectionPage";
import { CopyButton, formatStamp, IconButton } from "./entryParts";

export const AUDIO_EXTENSIONS = ["mp3", "wav", "flac", "ogg", "m4a", "aac", "opus", "wma"];

// Entries by day label, the days in the order of their first entry.
export function groupByDay(entries: HistoryEntry[], language: string): [string, HistoryEntry[]][] {
  const groups = new Map<string, HistoryEntry[]>();
  for (const e of entries) {
    const label = formatStamp(e.timestamp, language, false);
    const list = groups.get(label);
    if (list) list.push(e);
    else groups.set(label, [e]);
  }
  return [...groups];
}

function EmptyState() {
  const { t } = useTranslation();
  return (
    <div className="flex flex-col items-center gap-2 px-4 py-8 text-center">
      <svg role="img" aria-label="No history" width="48" height="48" viewBox="0 0 48 48" fill="none" stroke="currentColor" className="text-mid-gray">
        <circle cx="24" cy="24" r="16" strokeWidth="2" />
        <path d="M24 14v10l7 4" strokeWidth="2" strokeLinecap="round" />
        <path d="M6 24a18 18 0 0 1 8-15" strokeWidth="2" strokeDasharray="3 3" />
      </svg>
      <p className="text-sm font-medium">{t("settings.fileTranscriptions.emptyTitle")}</p>
      <p className="text-xs text-mid-gray">{t("settings.fileTranscriptions.emptyDescription")}</p>
    </div>
  );
}

function FileTranscriptionEntryRow({ entry }: { entry: HistoryEntry }) {
  const { t, i18n } = useTranslation();
  const star = async () => {
    try {
      await callWrapped("toggle_history_entry_saved", { id: entry.id });
    } catch (error) {
      console.error("Failed to toggle saved status:", error);
    }
  };
  const remove = async () => {
    try {
      await callWrapped("delete_history_entry", { id: entry.id });
    } catch (error) {
      console.error("Failed to delete entry:", error);
      window.alert(t("settings.history.deleteFailed"));
    }
  };
  return (
    <li className={`group flex flex-col gap-1 px-4 py-3 ${entry.saved ? "border-s-2 border-logo-primary" : ""}`} data-saved={entry.saved}>
      <div className="flex items-center justify-between gap-2">
        <span className="text-xs text-mid-gray">{formatStamp(entry.timestamp, i18n.language)}</span>
        <div className="flex items-center opacity-60 group-hover:opacity-100">
          <CopyButton text={entry.transcription_text} label={t("settings.history.copyToClipboard")} />
          <IconButton label={entry.saved ? t("settings.history.unsave") : t("settings.history.save")} pressed={entry.saved} onClick={() => void star()}>
            <Star size={14} aria-hidden="true" className={entry.saved ? "fill-logo-primary text-logo-primary" : ""} />
          </IconButton>
          <IconButton label={t("settings.history.delete")} onClick={() => void remove()}>
            <Trash2 size={14} aria-hidden="true" />
          </IconButton>
        </div>
      </div>
      <p dir="auto" className="select-text whitespace-pre-wrap break-words text-sm italic">{entry.transcription_text}</p>
    </li>
  );
}

export function FileTranscriptionsSettings() {
  const { t, i18n } = useTranslation();
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [transcribing, setTranscribing] = useState(false);

  useEffect(() => {
    let live = true;
    const load = async () => {
      try {
        const reply = await callWrapped<HistoryEntry[]>("get_file_transcription_entries");
        if (reply.status === "ok" && live) setEntries(reply.data);
      } catch (error) {
        console.error("Failed to load file transcription entries:", error);
      } finally {
        if (live) setLoading(false);
      }
    };
    void load();
    // Every new row, star, deletion and re-transcription is announced by the typed history event.
    const off = listen("history-update-payload", () => void load());
    return () => {
      live = false;
      void off.then((f) => f());
      // Hidden, the section lets its rows go; the next visit reads them again.
      setEntries([]);
      setLoading(true);
    };
  }, []);

  const transcribe = async () => {
    let path: string | null;
    try {
      path = await invoke<string | null>("plugin:dialog|open", {
        options: { multiple: false, directory: false, filters: [{ name: t("fileTranscription.filterName"), extensions: AUDIO_EXTENSIONS }] },
      });
    } catch (error) {
      reportFailure(t, t("settings.fileTranscriptions.transcribeFile"), error);
      return;
    }
    if (!path) return;
    setTranscribing(true);
    try {
      await callWrapped("transcribe_file", { filePath: path });
    } catch (error) {
      console.error("Failed to transcribe the file:", error);
    } finally {
      setTranscribing(false);
    }
  };

  return (
    <SectionPage titleKey="settings.fileTranscriptions.title">
      <div className="flex flex-col gap-2">
        <div className="flex items-center justify-between px-1">
          <h2 className="text-xs font-medium uppercase tracking-wide text-mid-gray">{t("settings.fileTranscriptions.title")}</h2>
          <Button variant="secondary" size="sm" disabled={transcribing} onClick={() => void transcribe()} className="flex items-center gap-1">
            <FileAudio size={14} aria-hidden="true" />
            {transcribing ? t("fileTranscription.loading") : t("settings.fileTranscriptions.transcribeFile")}
          </Button>
        </div>
        <div className="max-h-[70vh] overflow-y-auto rounded-lg border border-mid-gray/20">
          {loading ? (
            <p className="px-4 py-3 text-sm text-mid-gray">{t("settings.fileTranscriptions.loading")}</p>
          ) : entries.length === 0 ? (
            <EmptyState />
          ) : (
            groupByDay(entries, i18n.language).map(([label, list]) => (
              <section key={label} aria-label={label}>
                <h3 className="sticky top-0 bg-background/80 px-4 py-1 text-xs font-medium text-mid-gray backdrop-blur">{label}</h3>
                <ul className="divide-y divide-mid-gray/20">
                  {list.map((e) => (
                    <FileTranscriptionEntryRow key={e.id} entry={e} />
                  ))}
                </ul>
              </section>
            ))
          )}
        </div>
      </div>
    </SectionPage>
  );
}
