// Models this build cannot run: never offered first, marked, not downloadable; and the marks
// of a failed download.
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { toast } from "sonner";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { model } from "../../test/fixtures";
import type { ModelInfo } from "../../shared/types";
import { ModelOnboarding } from "../onboarding/ModelOnboarding";
import { groupModels } from "../sections/ModelsSettings";
import { fake, resetBackEnd } from "../sections/testBackEnd";
import { ModelSelector } from "../shell/ModelSelector";
import { downloadFailureKey, isLegacyModel, useModelStore } from "../stores/modelStore";

const url = { Url: { url: "https://models.example/m.tar.gz", sha256: null } };
const hub = { HuggingFace: { repo_id: "org/m", revision: "main" } };
// A built-in ONNX model fetched by URL, which this build runs.
const parakeet = model("parakeet-tdt-0.6b-v3", { name: "Parakeet V3", source: url, is_recommended: true, accuracy_score: 0.8 });
const moonshine = model("moonshine-base", { name: "Moonshine Base", source: url, accuracy_score: 0.7 });
const canary = model("canary-1b-v2", { name: "Canary 1B v2", source: url, is_recommended: true, accuracy_score: 0.85 });
// Catalogue GGUF models the speech library does not run, one of them recommended.
const gguf = model("org/whisper-gguf/w.gguf", { name: "Whisper GGUF", source: hub, engine_type: "TranscribeCpp", runnable: false, is_recommended: true, accuracy_score: 0.95 });
const gguf2 = model("org/qwen/q.gguf", { name: "Qwen GGUF", source: hub, engine_type: "TranscribeCpp", runnable: false });
// An old direct-download GGML Whisper file.
const ggml = model("small", { name: "Whisper Small", source: url, engine_type: "TranscribeCpp", runnable: false });

function stock(models: ModelInfo[]) {
  useModelStore.setState({
    models, currentModel: "", loading: false, downloadingModels: new Set(), verifyingModels: new Set(),
    extractingModels: new Set(), downloadProgress: new Map(), downloadStats: new Map(), downloadFailures: new Map(), initialized: true,
  });
}
const cardNames = () => screen.getAllByRole("heading", { level: 3 }).map((h) => h.textContent);
const card = (name: string) => screen.getByRole("heading", { level: 3, name }).closest("div.rounded-xl") as HTMLElement;

describe("models this build cannot run", () => {
  beforeEach(() => {
    resetBackEnd();
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  it("legacy is only a direct download that this build does not run through its own engine", () => {
    expect([parakeet, ggml, gguf, model("local")].map(isLegacyModel)).toEqual([false, true, false, false]);
  });

  it("onboarding offers first only the recommended ones it runs, by score; the rest under Show all", async () => {
    stock([gguf, parakeet, gguf2, moonshine, canary, ggml]);
    render(<ModelOnboarding onModelSelected={() => {}} />);
    expect(cardNames()).toEqual(["Canary 1B v2", "Parakeet V3"]);
    await userEvent.click(screen.getByRole("button", { name: "Show all 5 models" }));
    expect(cardNames()).toEqual(["Canary 1B v2", "Parakeet V3", "Moonshine Base", "Whisper GGUF", "Qwen GGUF"]);
    const marked = card("Whisper GGUF");
    expect(within(marked).getByText("Not supported by this build")).toBeTruthy();
    expect(marked.getAttribute("aria-disabled")).toBe("true");
    expect(within(marked).queryByText("Recommended")).toBeNull();
    await userEvent.click(marked);
    expect(fake().namesCalled()).not.toContain("download_model");
    // The models it runs carry neither the mark nor the Legacy badge.
    expect(within(card("Parakeet V3")).queryByText("Not supported by this build")).toBeNull();
    expect(within(card("Parakeet V3")).queryByText("Legacy")).toBeNull();
  });

  it("with none recommended that it runs, onboarding offers every model it runs", () => {
    stock([gguf, { ...parakeet, is_recommended: false }, moonshine]);
    render(<ModelOnboarding onModelSelected={() => {}} />);
    expect(cardNames()).toEqual(["Parakeet V3", "Moonshine Base"]);
  });

  it("the Models section lists what it runs first in both groups, the current model leading", () => {
    const mine = [{ ...gguf, is_downloaded: true }, { ...moonshine, is_downloaded: true }, { ...parakeet, is_downloaded: true }];
    const g = groupModels([...mine, gguf2, canary], { query: "", language: null, streaming: false, translation: false }, gguf.id, new Set(), new Set());
    expect(g.downloaded.map((m) => m.id)).toEqual([gguf.id, moonshine.id, parakeet.id]);
    const h = groupModels([...mine, gguf2, canary], { query: "", language: null, streaming: false, translation: false }, "", new Set(), new Set());
    expect(h.downloaded.map((m) => m.id)).toEqual([moonshine.id, parakeet.id, gguf.id]);
    expect(h.available.map((m) => m.id)).toEqual([canary.id, gguf2.id]);
  });

  it("the footer lists the downloaded models it runs first and marks the others", async () => {
    stock([{ ...gguf, is_downloaded: true }, { ...parakeet, is_downloaded: true }]);
    fake().handlers.get_transcription_model_status = () => null;
    render(<ModelSelector />);
    await userEvent.click(screen.getByTestId("model-status"));
    const options = screen.getAllByRole("option");
    expect(options.map((o) => o.querySelector("span")?.textContent)).toEqual(["Parakeet V3", "Whisper GGUF"]);
    expect(within(options[1]!).getByText("Not supported by this build")).toBeTruthy();
    expect(within(options[0]!).queryByText("Not supported by this build")).toBeNull();
  });
});

describe("a failed download", () => {
  beforeEach(() => resetBackEnd());

  it.each([
    ["Hugging Face download failed after 4 attempt(s): RequestError(Could not resolve host: huggingface.co)", "notices.downloadFailed.network"],
    ["Failed to connect to models.murvelle.app port 443", "notices.downloadFailed.network"],
    ["SHA256 mismatch", "notices.downloadFailed.generic"],
  ])("%s leads with %s", (error, key) => {
    expect(downloadFailureKey(error)).toBe(key);
  });

  it("a download started elsewhere shows on its card once its progress arrives", async () => {
    const h = fake().handlers;
    h.get_available_models = () => [moonshine];
    h.get_current_model = () => "";
    useModelStore.setState({ initialized: false, models: [], downloadingModels: new Set(), downloadProgress: new Map() });
    await useModelStore.getState().initialize();
    act(() => void fake().emit("model-download-progress", { model_id: moonshine.id, downloaded: 5, total: 10, percentage: 50 }));
    expect(useModelStore.getState().isModelDownloading(moonshine.id)).toBe(true);
    act(() => void fake().emit("model-download-complete", moonshine.id));
    expect(useModelStore.getState().isModelDownloading(moonshine.id)).toBe(false);
  });

  it("stays as a toast until dismissed, with the detail, and marks the card until the next try", async () => {
    const error = vi.spyOn(toast, "error");
    const h = fake().handlers;
    h.get_available_models = () => [moonshine];
    h.get_current_model = () => "";
    useModelStore.setState({ initialized: false, models: [], downloadFailures: new Map() });
    await useModelStore.getState().initialize();
    const detail = "Hugging Face download failed after 4 attempt(s): RequestError(Could not resolve host)";
    act(() => void fake().emit("model-download-failed", { error: detail, model_id: moonshine.id }));
    expect(error).toHaveBeenCalledWith("Cannot reach the model host. Check your connection and try again.",
      expect.objectContaining({ description: detail, duration: Infinity, closeButton: true }));
    render(<ModelOnboarding onModelSelected={() => {}} />);
    const mark = within(card("Moonshine Base")).getByText("The last download failed");
    expect(mark.getAttribute("title")).toBe(detail);
    h.download_model = () => new Promise(() => {});
    await userEvent.click(card("Moonshine Base"));
    expect(screen.queryByText("The last download failed")).toBeNull();
  });
});
