// Models that are already on disk: a download request that finds one takes it at once, the
// onboarding looks for folders placed meanwhile, and a model this build cannot run is never
// chosen by a click.
import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { model } from "../../test/fixtures";
import type { ModelInfo } from "../../shared/types";
import { ModelOnboarding } from "../onboarding/ModelOnboarding";
import { ModelsSettings } from "../sections/ModelsSettings";
import { fake, resetBackEnd, WAIT } from "../sections/testBackEnd";
import { ModelSelector } from "../shell/ModelSelector";
import { useModelStore } from "../stores/modelStore";

vi.setConfig({ testTimeout: 30000 });

const url = { Url: { url: "https://models.example/m.tar.gz", sha256: null } };
const parakeet = model("parakeet-tdt-0.6b-v3-int8", { name: "Parakeet V3", source: url, is_recommended: true });
const gguf = model("whisper.gguf", { name: "Whisper GGUF", engine_type: "TranscribeCpp", runnable: false, is_downloaded: true, is_custom: true });
const moonshine = model("moonshine-base", { name: "Moonshine Base", is_downloaded: true });

function stock(models: ModelInfo[], current = "") {
  useModelStore.setState({
    models, currentModel: current, loading: false, downloadingModels: new Set(), verifyingModels: new Set(),
    extractingModels: new Set(), downloadProgress: new Map(), downloadStats: new Map(), downloadFailures: new Map(),
    initialized: true, error: null,
  });
}
const card = (name: string) => screen.getByRole("heading", { level: 3, name }).closest("div.rounded-xl") as HTMLElement;

describe("a model already on disk", () => {
  beforeEach(() => {
    resetBackEnd();
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  it.each(["onboarding", "models"])("a download that finds it there ends and selects it in %s", async (where) => {
    const h = fake().handlers;
    let onDisk = false;
    h.get_available_models = () => [{ ...parakeet, is_downloaded: onDisk }];
    h.get_current_model = () => "";
    // As the back end does for a model already present: an answer, and no event.
    h.download_model = () => {
      onDisk = true;
      return null;
    };
    h.set_active_model = () => null;
    stock([parakeet]);
    const chosen = vi.fn();
    render(where === "onboarding" ? <ModelOnboarding onModelSelected={chosen} /> : <ModelsSettings />);
    await userEvent.click(card("Parakeet V3"));
    await vi.waitFor(() => expect(fake().calls).toContainEqual({ cmd: "set_active_model", args: { modelId: parakeet.id } }), WAIT);
    expect(useModelStore.getState().isModelDownloading(parakeet.id)).toBe(false);
    expect(screen.queryByText(/Downloading/)).toBeNull();
    if (where === "onboarding") await vi.waitFor(() => expect(chosen).toHaveBeenCalled(), WAIT);
  });

  it("the onboarding rescans the models folder when its window gets the focus", async () => {
    const h = fake().handlers;
    h.rescan_local_models = () => null;
    stock([parakeet]);
    render(<ModelOnboarding onModelSelected={() => {}} />);
    expect(fake().namesCalled()).not.toContain("rescan_local_models");
    window.dispatchEvent(new Event("focus"));
    await vi.waitFor(() => expect(fake().namesCalled()).toContain("rescan_local_models"), WAIT);
  });
});

describe("a model this build cannot run", () => {
  beforeEach(() => {
    resetBackEnd();
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  it.each(["onboarding", "models"])("is never selected by a click on its card in %s, which says why", async (where) => {
    fake().handlers.set_active_model = () => null;
    stock([gguf, moonshine]);
    render(where === "onboarding" ? <ModelOnboarding onModelSelected={() => {}} /> : <ModelsSettings />);
    const marked = card("Whisper GGUF");
    expect(within(marked).getByText("Not supported by this build")).toBeTruthy();
    expect(marked.getAttribute("aria-disabled")).toBe("true");
    await userEvent.click(marked);
    expect(fake().namesCalled()).not.toContain("set_active_model");
    await userEvent.click(card("Moonshine Base"));
    await vi.waitFor(() => expect(fake().namesCalled()).toContain("set_active_model"), WAIT);
  });

  it("is not chosen from the footer's list either", async () => {
    fake().handlers.get_transcription_model_status = () => null;
    fake().handlers.set_active_model = () => null;
    stock([gguf, moonshine]);
    render(<ModelSelector />);
    await userEvent.click(screen.getByTestId("model-status"));
    const option = screen.getAllByRole("option").find((o) => o.textContent?.includes("Whisper GGUF"))!;
    expect(option.getAttribute("aria-disabled")).toBe("true");
    await userEvent.click(option);
    expect(fake().namesCalled()).not.toContain("set_active_model");
  });
});
