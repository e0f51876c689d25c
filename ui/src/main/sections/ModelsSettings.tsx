import { memo, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { AudioLines, Globe, Languages, RefreshCw, Search } from "lucide-react";
import { brandConfig } from "../../shared/brand";
import { invoke } from "../../shared/shell";
import type { ModelInfo } from "../../shared/types";
import { Spinner } from "../controls/inputs";
import { SearchList, useMouseDownOutside } from "../controls/SearchList";
import { ModelCard, type CardStatus } from "../models/ModelCard";
import { baseCode, SPEECH_LANGUAGES } from "../models/speechLanguages";
import { isLegacyModel, runnableFirst, useModelStore } from "../stores/modelStore";
import { reportFailure } from "./failures";
import { SectionPage } from "./SectionPage";

const Card = memo(ModelCard);

export const FILTER_LANGUAGES = SPEECH_LANGUAGES.filter(([c]) => c !== "auto" && c !== "zh-Hans" && c !== "zh-Hant");

export interface ModelFilters {
  query: string;
  language: string | null;
  streaming: boolean;
  translation: boolean;
}

// The two groups of the section, each in the order it shows.
export function groupModels(models: ModelInfo[], f: ModelFilters, current: string, downloading: Set<string>, extracting: Set<string>) {
  const q = f.query.trim().toLowerCase();
  const kept = models.filter((m) => {
    if (isLegacyModel(m) && !m.is_downloaded) return false;
    if (f.language && !(m.supported_languages ?? []).some((c) => baseCode(c) === baseCode(f.language!))) return false;
    if (f.streaming && !m.supports_streaming) return false;
    if (f.translation && !m.supports_translation) return false;
    if (q && !`${m.name} ${m.description}`.toLowerCase().includes(q)) return false;
    return true;
  });
  const mine = (m: ModelInfo) => m.is_custom || m.is_downloaded || downloading.has(m.id) || extracting.has(m.id);
  // The current model, then the ones this build runs, each with the custom ones last.
  const rank = (m: ModelInfo) => (m.id === current ? 0 : (m.runnable ? 0 : 2) + (m.is_custom ? 2 : 1));
  const downloaded = kept.filter(mine).sort((a, b) => rank(a) - rank(b));
  return { downloaded, available: runnableFirst(kept.filter((m) => !mine(m))), empty: kept.length === 0 };
}

function LanguageMenu({ value, onChange }: { value: string | null; onChange: (code: string | null) => void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const box = useRef<HTMLDivElement>(null);
  const close = () => {
    setOpen(false);
    setSearch("");
  };
  useMouseDownOutside(open, [box], close);
  const needle = search.toLowerCase();
  const rows = FILTER_LANGUAGES.filter(([, l]) => l.toLowerCase().includes(needle));
  const choose = (code: string | null) => {
    onChange(code);
    close();
  };
  const label = value ? (FILTER_LANGUAGES.find(([c]) => c === value)?.[1] ?? value) : t("settings.models.filters.allLanguages");
  return (
    <div ref={box} className="relative">
      <button
        type="button"
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => (open ? close() : setOpen(true))}
        className={`flex items-center gap-1 rounded-md px-2 py-1 text-xs ${value ? "bg-logo-primary/20 text-logo-primary" : "hover:bg-mid-gray/10"}`}
      >
        <Globe size={14} aria-hidden="true" />
        {label}
      </button>
      {open && (
        <div className="absolute end-0 z-40 mt-1 w-56 rounded-md border border-mid-gray/30 bg-background shadow-lg">
          <SearchList
            search={search}
            onSearch={setSearch}
            rows={rows}
            pinned={[null, t("settings.models.filters.allLanguages")]}
            selected={value}
            onChoose={choose}
            onClose={close}
            placeholder={t("settings.general.language.searchPlaceholder")}
            listLabel={t("settings.models.filters.allLanguages")}
            emptyText={rows.length === 0 ? t("settings.general.language.noResults") : undefined}
            listClassName="max-h-60"
          />
        </div>
      )}
    </div>
  );
}

export function ModelsSettings() {
  const { t } = useTranslation();
  const s = useModelStore();
  const [filters, setFilters] = useState<ModelFilters>({ query: "", language: null, streaming: false, translation: false });
  const [switching, setSwitching] = useState<string | null>(null);
  const { downloaded, available, empty } = useMemo(
    () => groupModels(s.models, filters, s.currentModel, s.downloadingModels, s.extractingModels),
    [s.models, filters, s.currentModel, s.downloadingModels, s.extractingModels],
  );

  const statusOf = (m: ModelInfo): CardStatus =>
    s.extractingModels.has(m.id) ? "extracting"
    : s.verifyingModels.has(m.id) ? "verifying"
    : s.downloadingModels.has(m.id) ? "downloading"
    : switching === m.id ? "switching"
    : m.id === s.currentModel ? "active"
    : m.is_downloaded ? "available"
    : "downloadable";

  // Stable handlers, so a keystroke in the search redraws only the cards whose state changed.
  const actions = useMemo(() => {
    const store = useModelStore.getState;
    return {
      select,
      download: (id: string) =>
        void store().downloadModel(id).then((end) => {
          if (end === "present") select(id);
        }),
      cancel: (id: string) => void store().cancelDownload(id).catch((e) => console.error("Failed to cancel download:", e)),
      remove: (id: string) => void confirmDelete(id),
    };
    function select(id: string) {
      setSwitching(id);
      void store().selectModel(id).finally(() => setSwitching(null));
    }
    async function confirmDelete(id: string) {
      const { getModelInfo, currentModel, deleteModel } = store();
      const modelName = getModelInfo(id)?.name || id;
      const message = id === currentModel ? t("settings.models.deleteActiveConfirm", { modelName }) : t("settings.models.deleteConfirm", { modelName });
      let yes: boolean;
      try {
        yes = await invoke<boolean>("plugin:dialog|ask", { message, title: t("settings.models.deleteTitle"), kind: "warning" });
      } catch (error) {
        reportFailure(t, t("settings.models.deleteTitle"), error);
        return;
      }
      if (yes) await deleteModel(id);
    }
  }, [t]);
  const card = (m: ModelInfo, showRecommended: boolean) => (
    <Card
      key={m.id}
      model={m}
      status={statusOf(m)}
      showRecommended={showRecommended}
      onSelect={actions.select}
      onDownload={actions.download}
      onCancel={actions.cancel}
      onDelete={actions.remove}
      downloadProgress={s.downloadProgress.get(m.id)?.percentage}
      downloadSpeed={s.downloadStats.get(m.id)?.speed}
      failure={s.downloadFailures.get(m.id)}
    />
  );

  if (s.loading)
    return (
      <SectionPage titleKey="settings.models.title">
        <div className="flex justify-center py-10">
          <Spinner size={24} label={t("common.loading")} />
        </div>
      </SectionPage>
    );

  const rescanLabel = t("settings.models.rescan.tooltip", { appName: brandConfig.app.name });
  const toggle = (key: "streaming" | "translation", Icon: typeof AudioLines) => (
    <button
      type="button"
      aria-pressed={filters[key]}
      aria-label={t(`settings.models.filters.${key}`)}
      title={t(`settings.models.filters.${key}`)}
      onClick={() => setFilters((f) => ({ ...f, [key]: !f[key] }))}
      className={`rounded-md p-1 ${filters[key] ? "bg-logo-primary/20 text-logo-primary" : "hover:bg-mid-gray/10"}`}
    >
      <Icon size={14} aria-hidden="true" />
    </button>
  );
  return (
    <SectionPage titleKey="settings.models.title" visibleTitle>
      <p className="-mt-4 text-sm text-mid-gray">{t("settings.models.description")}</p>
      <label className="flex items-center gap-2 rounded-md border border-mid-gray/30 px-3 py-1.5">
        <Search size={14} aria-hidden="true" />
        <input
          type="search"
          value={filters.query}
          aria-label={t("settings.models.searchPlaceholder")}
          placeholder={t("settings.models.searchPlaceholder")}
          onChange={(e) => setFilters((f) => ({ ...f, query: e.target.value }))}
          className="flex-1 bg-transparent text-sm outline-none"
        />
      </label>
      <div className="flex flex-col gap-3">
        <div className="flex items-center justify-between">
          <h2 className="text-sm font-medium">{t("settings.models.yourModels")}</h2>
          <div className="flex items-center gap-1">
            <button
              type="button"
              aria-label={rescanLabel}
              title={rescanLabel}
              disabled={s.isRescanning}
              onClick={() => void s.rescanLocalModels()}
              className="rounded-md p-1 hover:bg-mid-gray/10 disabled:opacity-50"
            >
              <RefreshCw size={14} aria-hidden="true" className={s.isRescanning ? "animate-spin" : ""} />
            </button>
            <span aria-hidden="true" className="mx-1 h-4 w-px bg-mid-gray/30" />
            {toggle("streaming", AudioLines)}
            {toggle("translation", Languages)}
            <LanguageMenu value={filters.language} onChange={(language) => setFilters((f) => ({ ...f, language }))} />
          </div>
        </div>
        {downloaded.map((m) => card(m, false))}
      </div>
      {available.length > 0 && (
        <div className="flex flex-col gap-3">
          <h2 className="text-sm font-medium">{t("settings.models.availableModels")}</h2>
          {available.map((m) => card(m, true))}
        </div>
      )}
      {empty && <p className="text-center text-sm text-mid-gray">{t("settings.models.noModelsMatch")}</p>}
    </SectionPage>
  );
}
