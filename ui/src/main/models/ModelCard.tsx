import { useTranslation } from "react-i18next";
import { Check, Download, HardDrive } from "lucide-react";
import type { ModelInfo } from "../../shared/types";
import { Spinner } from "../controls/inputs";
import { isLegacyModel } from "../stores/modelStore";
import { useSettingsStore } from "../stores/settingsStore";
import { baseLanguages, speechLanguageLabel } from "./speechLanguages";
import { displayDescription, displayName, quantisationTag, sizeText } from "./modelText";

export type CardStatus = "downloadable" | "available" | "active" | "switching" | "downloading" | "verifying" | "extracting";

export interface ModelCardProps {
  model: ModelInfo;
  variant?: "default" | "featured";
  status?: CardStatus;
  disabled?: boolean;
  className?: string;
  onSelect: (id: string) => void;
  onDownload?: (id: string) => void;
  onDelete?: (id: string) => void;
  onCancel?: (id: string) => void;
  downloadProgress?: number;
  downloadSpeed?: number;
  showRecommended?: boolean;
  // The error of the model's last failed download, shown until the next try.
  failure?: string;
}

function Bar({ label, score }: { label: string; score: number }) {
  return (
    <div className="flex items-center gap-1 text-xs text-mid-gray">
      <span className="min-w-14 shrink-0">{label}</span>
      <div className="h-1.5 w-16 shrink-0 rounded-full bg-mid-gray/20" role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(score * 100)}>
        <div className="h-full rounded-full bg-logo-primary" style={{ width: `${score * 100}%` }} />
      </div>
    </div>
  );
}

export function ModelCard({
  model,
  variant = "default",
  status = "downloadable",
  disabled = false,
  className = "",
  onSelect,
  onDownload,
  onDelete,
  onCancel,
  downloadProgress,
  downloadSpeed,
  showRecommended = true,
  failure,
}: ModelCardProps) {
  const { t } = useTranslation();
  const debug = useSettingsStore((s) => s.settings?.debug_mode ?? false);
  const name = displayName(t, model);
  // A model this build cannot run is listed but never fetched or chosen from its card.
  const unsupported = !model.runnable;
  const offered = status === "available" || status === "downloadable";
  const blocked = offered && (disabled || unsupported);
  const clickable = offered && !blocked;
  const act = () => {
    if (!clickable) return;
    if (status === "downloadable" && onDownload) onDownload(model.id);
    else onSelect(model.id);
  };
  const border =
    status === "active"
      ? "border-2 border-logo-primary bg-logo-primary/10"
      : variant === "featured"
        ? "border border-logo-primary/40"
        : "border border-mid-gray/20";
  const languages = baseLanguages(model.supported_languages);
  const tag = debug ? quantisationTag(model.filename) : null;
  return (
    <div
      role={clickable ? "button" : undefined}
      tabIndex={clickable ? 0 : undefined}
      aria-disabled={blocked ? true : undefined}
      data-model-id={model.id}
      onClick={act}
      onKeyDown={(e) => {
        if (e.key === "Enter" && e.target === e.currentTarget) {
          e.preventDefault();
          act();
        }
      }}
      className={`rounded-xl p-3 text-start transition ${border} ${clickable ? "cursor-pointer hover:border-logo-primary" : ""} ${
        blocked ? "opacity-50" : ""
      } ${className}`}
    >
      <div className="flex flex-wrap items-center gap-2">
        <h3 className="font-semibold">{name}</h3>
        {showRecommended && model.is_recommended && model.runnable && (
          <span className="rounded-full bg-logo-primary/15 px-2 text-xs text-logo-primary">{t("onboarding.recommended")}</span>
        )}
        {status === "active" && (
          <span className="flex items-center gap-1 rounded-full bg-brand-success/15 px-2 text-xs">
            <Check size={12} aria-hidden="true" />
            {t("modelSelector.active")}
          </span>
        )}
        {model.is_custom && <span className="rounded-full bg-mid-gray/15 px-2 text-xs">{t("modelSelector.custom")}</span>}
        {isLegacyModel(model) && <span className="rounded-full bg-mid-gray/15 px-2 text-xs">{t("modelSelector.legacy")}</span>}
        {unsupported && (
          <span data-testid="not-supported" className="rounded-full bg-brand-error/10 px-2 text-xs text-brand-error">
            {t("notices.notSupported")}
          </span>
        )}
        {status === "switching" && (
          <span className="flex items-center gap-1 text-xs">
            <Spinner size={12} />
            {t("modelSelector.switching")}
          </span>
        )}
      </div>
      <p className="text-sm text-mid-gray">{displayDescription(t, model)}</p>
      {failure && status === "downloadable" && (
        <p role="status" title={failure} className="mt-1 text-xs text-brand-error" data-testid="download-failure">
          {t("notices.lastDownloadFailed")}
        </p>
      )}
      {(model.accuracy_score > 0 || model.speed_score > 0) && (
        <div className="mt-2 hidden gap-4 sm:flex">
          <Bar label={t("onboarding.modelCard.accuracy")} score={model.accuracy_score} />
          <Bar label={t("onboarding.modelCard.speed")} score={model.speed_score} />
        </div>
      )}
      <div className="mt-2 flex flex-wrap items-center gap-3 text-xs text-mid-gray">
        {languages.length === 1 && (
          <span title={t("modelSelector.capabilities.singleLanguage")}>
            {t("modelSelector.capabilities.languageOnly", { language: speechLanguageLabel(languages[0]!) ?? languages[0] })}
          </span>
        )}
        {languages.length > 1 && (
          <span title={t("modelSelector.capabilities.languageSelection")}>
            {t("modelSelector.capabilities.languageCount", { total: languages.length })}
          </span>
        )}
        {model.supports_translation && (
          <span title={t("modelSelector.capabilities.translation")}>{t("modelSelector.capabilities.translate")}</span>
        )}
        {model.supports_streaming && <span title={t("modelSelector.capabilities.streaming")}>{t("modelSelector.streaming")}</span>}
        {(status === "downloadable" || status === "available" || status === "active") && (
          <span className="ms-auto flex items-center gap-1">
            {status === "downloadable" ? <Download size={12} aria-hidden="true" /> : <HardDrive size={12} aria-hidden="true" />}
            <bdi dir="ltr">{sizeText(model.size_mb)}</bdi>
            {tag && <span className="font-mono">{tag}</span>}
          </span>
        )}
        {onDelete && (status === "available" || status === "active") && (
          <button
            type="button"
            title={t("modelSelector.deleteModel", { modelName: name })}
            onClick={(e) => {
              e.stopPropagation();
              onDelete(model.id);
            }}
            className="rounded px-1 text-brand-error hover:bg-brand-error/10"
          >
            {t("common.delete")}
          </button>
        )}
      </div>
      {status === "downloading" && downloadProgress !== undefined && (
        <div className="mt-2">
          <div className="h-1.5 rounded-full bg-mid-gray/20">
            <div className="h-full rounded-full bg-logo-primary" style={{ width: `${downloadProgress}%` }} />
          </div>
          <div className="mt-1 flex items-center gap-3 text-xs">
            <span>{t("modelSelector.downloading", { percentage: Math.round(downloadProgress) })}</span>
            {downloadSpeed !== undefined && downloadSpeed > 0 && (
              <span>{t("modelSelector.downloadSpeed", { speed: downloadSpeed.toFixed(1) })}</span>
            )}
            {onCancel && (
              <button
                type="button"
                aria-label={t("modelSelector.cancelDownload")}
                onClick={(e) => {
                  e.stopPropagation();
                  onCancel(model.id);
                }}
                className="ms-auto rounded px-1 hover:bg-mid-gray/10"
              >
                {t("modelSelector.cancel")}
              </button>
            )}
          </div>
        </div>
      )}
      {(status === "verifying" || status === "extracting") && (
        <div className="mt-2">
          <div className="h-1.5 animate-pulse rounded-full bg-logo-primary" />
          <span className="text-xs">{status === "verifying" ? t("modelSelector.verifyingGeneric") : t("modelSelector.extractingGeneric")}</span>
        </div>
      )}
    </div>
  );
}
