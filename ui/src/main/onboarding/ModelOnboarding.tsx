import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { ChevronDown } from "lucide-react";
import type { ModelInfo } from "../../shared/types";
import { ModelCard, type CardStatus } from "../models/ModelCard";
import { TextLogo } from "../shell/TextLogo";
import { isLegacyModel, runnableFirst, useModelStore } from "../stores/modelStore";

const byScore = (a: ModelInfo, b: ModelInfo) => b.accuracy_score - a.accuracy_score || b.speed_score - a.speed_score;

export function ModelOnboarding({ onModelSelected }: { onModelSelected: () => void }) {
  const { t } = useTranslation();
  const models = useModelStore((s) => s.models);
  const downloading = useModelStore((s) => s.downloadingModels);
  const verifying = useModelStore((s) => s.verifyingModels);
  const extracting = useModelStore((s) => s.extractingModels);
  const progress = useModelStore((s) => s.downloadProgress);
  const failures = useModelStore((s) => s.downloadFailures);
  const stats = useModelStore((s) => s.downloadStats);
  const [pending, setPending] = useState<string | null>(null);
  const [showAll, setShowAll] = useState(false);
  const selecting = useRef(false);

  const lists = useMemo(() => {
    const downloaded = runnableFirst(models.filter((m) => m.is_downloaded));
    const downloadable = models.filter((m) => !m.is_downloaded && !isLegacyModel(m));
    const runnable = downloadable.filter((m) => m.runnable);
    // Only models this build runs are offered first: the recommended ones by their scores,
    // or, with none recommended, every one it runs.
    const recommended = runnable.filter((m) => m.is_recommended).sort(byScore);
    const first = recommended.length > 0 ? recommended : runnable;
    return {
      downloaded,
      downloadable,
      top: first.slice(0, 2),
      otherFirst: first.slice(2),
      rest: [...runnable.filter((m) => !first.includes(m)), ...downloadable.filter((m) => !m.runnable)],
    };
  }, [models]);

  // A model folder placed by hand while this screen is open shows once the user comes back
  // to the window.
  useEffect(() => {
    const rescan = () => void useModelStore.getState().rescanLocalModels();
    window.addEventListener("focus", rescan);
    return () => window.removeEventListener("focus", rescan);
  }, []);

  // A chosen model is selected once its download, check and unpacking are all over.
  useEffect(() => {
    if (!pending || selecting.current) return;
    const model = models.find((m) => m.id === pending);
    if (!model?.is_downloaded || downloading.has(pending) || verifying.has(pending) || extracting.has(pending)) return;
    selecting.current = true;
    void useModelStore
      .getState()
      .selectModel(pending)
      .then((ok) => {
        selecting.current = false;
        if (ok) onModelSelected();
        else {
          toast.error(t("onboarding.errors.selectModel"));
          setPending(null);
        }
      });
  }, [pending, models, downloading, verifying, extracting, onModelSelected, t]);

  const download = async (id: string) => {
    setPending(id);
    if ((await useModelStore.getState().downloadModel(id)) === "failed") setPending(null);
  };
  const cancel = async (id: string) => {
    if (await useModelStore.getState().cancelDownload(id)) setPending(null);
  };

  const statusOf = (m: ModelInfo): CardStatus => {
    if (m.is_downloaded) return pending === m.id ? "switching" : "available";
    if (extracting.has(m.id)) return "extracting";
    if (verifying.has(m.id)) return "verifying";
    if (downloading.has(m.id)) return "downloading";
    return "downloadable";
  };
  const downloadCard = (m: ModelInfo, variant: "default" | "featured") => (
    <ModelCard
      key={m.id}
      model={m}
      variant={variant}
      status={statusOf(m)}
      disabled={pending !== null}
      showRecommended={false}
      onSelect={(id) => void download(id)}
      onDownload={(id) => void download(id)}
      onCancel={(id) => void cancel(id)}
      downloadProgress={progress.get(m.id)?.percentage}
      downloadSpeed={stats.get(m.id)?.speed}
      failure={failures.get(m.id)}
    />
  );
  const restShown = showAll;

  return (
    <main className="flex h-full flex-col overflow-y-auto p-[22.5px]">
      <div className="flex flex-col items-center gap-2">
        <TextLogo width={200} />
        <h1 className="text-base text-mid-gray">{t("onboarding.subtitle")}</h1>
      </div>
      <div className="mx-auto mt-4 flex w-full max-w-[600px] flex-col gap-3">
        {lists.downloaded.length > 0 && (
          <>
            <h2 className="text-sm font-semibold">{t("onboarding.existingModelsTitle")}</h2>
            {lists.downloaded.map((m) => (
              <ModelCard
                key={m.id}
                model={m}
                status={statusOf(m)}
                disabled={pending !== null}
                showRecommended={false}
                onSelect={(id) => setPending(id)}
              />
            ))}
          </>
        )}
        {lists.downloadable.length > 0 && (
          <>
            <h2 className="text-sm font-semibold">{t("onboarding.downloadModelsTitle")}</h2>
            {lists.top.map((m) => downloadCard(m, "featured"))}
            {lists.otherFirst.map((m) => downloadCard(m, "default"))}
            {lists.rest.length > 0 && (
              <button
                type="button"
                aria-expanded={showAll}
                onClick={() => setShowAll((s) => !s)}
                className="flex items-center justify-center gap-1 text-sm text-logo-primary"
              >
                {showAll ? t("onboarding.showFewerModels") : t("onboarding.showAllModels", { total: lists.downloadable.length })}
                <ChevronDown size={14} aria-hidden="true" className={showAll ? "rotate-180" : ""} />
              </button>
            )}
            {restShown && lists.rest.map((m) => downloadCard(m, "default"))}
          </>
        )}
      </div>
    </main>
  );
}
