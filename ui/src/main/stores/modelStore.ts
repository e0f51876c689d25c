// The main window's mirror of the model registry and of every download under way.
import { create } from "zustand";
import { toast } from "sonner";
import { i18n } from "../../shared/i18n";
import { callWrapped } from "../../shared/bindings";
import { listen } from "../../shared/shell";
import type { ModelInfo } from "../../shared/types";

export interface DownloadProgress {
  model_id: string;
  downloaded: number;
  total: number;
  percentage: number;
}

export interface DownloadStats {
  startTime: number;
  lastUpdate: number;
  totalDownloaded: number;
  speed: number;
}

// How a download request ended: refused or failed; over by its own events (done, cancelled, or
// already running); or answered at once because the model was on disk already, which no event
// announces, so the caller takes the model itself.
export type DownloadEnd = "failed" | "ended" | "present";

export interface ModelState {
  models: ModelInfo[];
  currentModel: string;
  downloadingModels: Set<string>;
  verifyingModels: Set<string>;
  extractingModels: Set<string>;
  downloadProgress: Map<string, DownloadProgress>;
  downloadStats: Map<string, DownloadStats>;
  // The last failed download of each model, until its next try.
  downloadFailures: Map<string, string>;
  loading: boolean;
  error: string | null;
  initialized: boolean;
  isRescanning: boolean;

  loadModels(): Promise<void>;
  loadCurrentModel(): Promise<void>;
  rescanLocalModels(): Promise<void>;
  selectModel(id: string): Promise<boolean>;
  downloadModel(id: string): Promise<DownloadEnd>;
  cancelDownload(id: string): Promise<boolean>;
  deleteModel(id: string): Promise<boolean>;
  getModelInfo(id: string): ModelInfo | undefined;
  isModelDownloading(id: string): boolean;
  isModelVerifying(id: string): boolean;
  isModelExtracting(id: string): boolean;
  getDownloadProgress(id: string): DownloadProgress | undefined;
  initialize(): Promise<void>;
}

// Smoothed speed in MB/s; events closer than half a second leave the estimate alone.
export function nextStats(previous: DownloadStats | undefined, downloaded: number, now: number): DownloadStats {
  if (!previous) return { startTime: now, lastUpdate: now, totalDownloaded: downloaded, speed: 0 };
  const dt = (now - previous.lastUpdate) / 1000;
  if (dt <= 0.5) return previous;
  const instant = Math.max(0, (downloaded - previous.totalDownloaded) / 1048576 / dt);
  const speed = previous.speed > 0 ? previous.speed * 0.8 + instant * 0.2 : instant;
  return { startTime: previous.startTime, lastUpdate: now, totalDownloaded: downloaded, speed: Math.max(0, speed) };
}

// An old direct-download model; one that this build runs through its own engine is current.
export function isLegacyModel(model: ModelInfo): boolean {
  const direct = typeof model.source === "object" && model.source !== null && "Url" in model.source;
  return direct && !(model.runnable && model.engine_type !== "TranscribeCpp");
}

// Models this build runs go first; otherwise the given order holds.
export function runnableFirst(models: ModelInfo[]): ModelInfo[] {
  return [...models.filter((m) => m.runnable), ...models.filter((m) => !m.runnable)];
}

function without<T>(set: Set<T>, id: T): Set<T> {
  const next = new Set(set);
  next.delete(id);
  return next;
}
function withoutKey<K, V>(map: Map<K, V>, id: K): Map<K, V> {
  const next = new Map(map);
  next.delete(id);
  return next;
}

// The short sentence a failed download leads with.
export function downloadFailureKey(error: string): string {
  return /resolve host|connect|timed? ?out|network|unreachable|connection|dns/i.test(error)
    ? "notices.downloadFailed.network"
    : "notices.downloadFailed.generic";
}

const idOf = (payload: unknown): string =>
  typeof payload === "string" ? payload : String((payload as { model_id?: unknown } | null)?.model_id ?? "");

export const useModelStore = create<ModelState>()((set, get) => {
  const dropDownload = (id: string) =>
    set((s) => ({
      downloadingModels: without(s.downloadingModels, id),
      verifyingModels: without(s.verifyingModels, id),
      downloadProgress: withoutKey(s.downloadProgress, id),
      downloadStats: withoutKey(s.downloadStats, id),
    }));

  return {
    models: [],
    currentModel: "",
    downloadingModels: new Set(),
    verifyingModels: new Set(),
    extractingModels: new Set(),
    downloadProgress: new Map(),
    downloadStats: new Map(),
    downloadFailures: new Map(),
    loading: true,
    error: null,
    initialized: false,
    isRescanning: false,

    async loadModels() {
      try {
        const reply = await callWrapped<ModelInfo[]>("get_available_models");
        if (reply.status === "ok") {
          const models = reply.data;
          set((s) => {
            const downloading = new Set(s.downloadingModels);
            for (const m of models) if (m.is_downloading) downloading.add(m.id);
            for (const id of [...downloading])
              if (!models.some((m) => m.id === id && m.is_downloading) && !s.downloadProgress.has(id)) downloading.delete(id);
            return { models, error: null, downloadingModels: downloading };
          });
        } else set({ error: "Failed to load models: " + reply.error });
      } catch (error) {
        set({ error: "Failed to load models: " + String(error) });
      } finally {
        set({ loading: false });
      }
    },

    async loadCurrentModel() {
      try {
        const reply = await callWrapped<string>("get_current_model");
        if (reply.status === "ok") set({ currentModel: reply.data ?? "" });
        else console.error("Failed to load current model:", reply.error);
      } catch (error) {
        console.error("Failed to load current model:", error);
      }
    },

    async rescanLocalModels() {
      set({ isRescanning: true });
      try {
        const reply = await callWrapped("rescan_local_models");
        if (reply.status === "error") set({ error: "Failed to rescan models: " + reply.error });
      } catch (error) {
        set({ error: "Failed to rescan models: " + String(error) });
      } finally {
        set({ isRescanning: false });
      }
    },

    async selectModel(id) {
      set({ error: null });
      try {
        const reply = await callWrapped("set_active_model", { modelId: id });
        if (reply.status === "ok") {
          set({ currentModel: id });
          return true;
        }
        set({ error: "Failed to switch to model: " + reply.error });
      } catch (error) {
        set({ error: "Failed to switch to model: " + String(error) });
      }
      return false;
    },

    async downloadModel(id) {
      set((s) => ({
        error: null,
        downloadFailures: withoutKey(s.downloadFailures, id),
        downloadingModels: new Set(s.downloadingModels).add(id),
        downloadProgress: new Map(s.downloadProgress).set(id, { model_id: id, downloaded: 0, total: 0, percentage: 0 }),
      }));
      try {
        const reply = await callWrapped("download_model", { modelId: id });
        if (reply.status === "ok") {
          if (!get().downloadingModels.has(id)) return "ended";
          await get().loadModels();
          const model = get().getModelInfo(id);
          // Still running elsewhere (a duplicate request), or closed by its events meanwhile.
          if (model?.is_downloading || !get().downloadingModels.has(id)) return "ended";
          dropDownload(id);
          return model?.is_downloaded ? "present" : "ended";
        }
        set({ error: reply.error });
      } catch (error) {
        set({ error: String(error) });
      }
      set((s) => ({
        downloadingModels: without(s.downloadingModels, id),
        downloadProgress: withoutKey(s.downloadProgress, id),
        downloadStats: withoutKey(s.downloadStats, id),
      }));
      return "failed";
    },

    async cancelDownload(id) {
      try {
        const reply = await callWrapped("cancel_download", { modelId: id });
        if (reply.status === "ok") {
          set((s) => ({
            downloadingModels: without(s.downloadingModels, id),
            downloadProgress: withoutKey(s.downloadProgress, id),
            downloadStats: withoutKey(s.downloadStats, id),
          }));
          await get().loadModels();
          return true;
        }
        set({ error: "Failed to cancel download: " + reply.error });
      } catch (error) {
        set({ error: "Failed to cancel download: " + String(error) });
      }
      return false;
    },

    async deleteModel(id) {
      try {
        const reply = await callWrapped("delete_model", { modelId: id });
        if (reply.status === "ok") {
          await Promise.all([get().loadModels(), get().loadCurrentModel()]);
          return true;
        }
        set({ error: "Failed to delete model: " + reply.error });
      } catch (error) {
        set({ error: "Failed to delete model: " + String(error) });
      }
      return false;
    },

    getModelInfo: (id) => get().models.find((m) => m.id === id),
    isModelDownloading: (id) => get().downloadingModels.has(id),
    isModelVerifying: (id) => get().verifyingModels.has(id),
    isModelExtracting: (id) => get().extractingModels.has(id),
    getDownloadProgress: (id) => get().downloadProgress.get(id),

    async initialize() {
      if (get().initialized) return;
      set({ initialized: true });
      const reload = () => void get().loadModels();
      const reloadBoth = () => void Promise.all([get().loadModels(), get().loadCurrentModel()]);
      await Promise.all([
        get().loadModels(),
        get().loadCurrentModel(),
        listen<DownloadProgress>("model-download-progress", ({ payload }) => {
          if (!payload || typeof payload.model_id !== "string") return;
          // A download started anywhere (a command, another page) shows on its card too.
          set((s) => ({
            downloadingModels: s.downloadingModels.has(payload.model_id) ? s.downloadingModels : new Set(s.downloadingModels).add(payload.model_id),
            downloadProgress: new Map(s.downloadProgress).set(payload.model_id, payload),
            downloadStats: new Map(s.downloadStats).set(
              payload.model_id,
              nextStats(s.downloadStats.get(payload.model_id), Number(payload.downloaded) || 0, Date.now()),
            ),
          }));
        }),
        listen("model-download-complete", ({ payload }) => {
          dropDownload(idOf(payload));
          reload();
        }),
        listen<{ model_id: string; error: string }>("model-download-failed", ({ payload }) => {
          const id = idOf(payload);
          const error = String(payload?.error ?? "");
          dropDownload(id);
          set((s) => ({ error, downloadFailures: new Map(s.downloadFailures).set(id, error) }));
          const name = get().getModelInfo(id)?.name ?? id;
          // Stays until dismissed: the reason is worth reading, and the detail is kept below it.
          toast.error(i18n.t(downloadFailureKey(error), { modelName: name }), {
            id: `download-failed-${id}`,
            description: error,
            duration: Infinity,
            closeButton: true,
          });
        }),
        listen("model-download-cancelled", ({ payload }) => dropDownload(idOf(payload))),
        listen("model-verification-started", ({ payload }) =>
          set((s) => ({ verifyingModels: new Set(s.verifyingModels).add(idOf(payload)) })),
        ),
        listen("model-verification-completed", ({ payload }) =>
          set((s) => ({ verifyingModels: without(s.verifyingModels, idOf(payload)) })),
        ),
        listen("model-extraction-started", ({ payload }) =>
          set((s) => ({ extractingModels: new Set(s.extractingModels).add(idOf(payload)) })),
        ),
        listen("model-extraction-completed", ({ payload }) => {
          set((s) => ({ extractingModels: without(s.extractingModels, idOf(payload)) }));
          reload();
        }),
        listen<{ model_id: string; error: string }>("model-extraction-failed", ({ payload }) =>
          set((s) => ({
            extractingModels: without(s.extractingModels, idOf(payload)),
            error: "Failed to extract model: " + String(payload?.error ?? ""),
          })),
        ),
        listen("model-deleted", reloadBoth),
        listen("model-state-changed", reloadBoth),
        listen("models-updated", reload),
      ]);
    },
  };
});
