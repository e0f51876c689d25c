import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../shared/i18n";
import { model } from "../../test/fixtures";
import { ModelSelector, selectorText } from "../shell/ModelSelector";
import { useModelStore } from "../stores/modelStore";
import { groupModels, ModelsSettings } from "./ModelsSettings";
import { fake, resetBackEnd, WAIT } from "./testBackEnd";

// Many real clicks per test: generous under a loaded machine, never a timing assertion.
vi.setConfig({ testTimeout: 30000 });

const t = i18n.t.bind(i18n);
const v2 = model("parakeet-tdt-0.6b-v2", { name: "Parakeet TDT v2", is_downloaded: true, supported_languages: ["en"] });
const de = model("de-model", { name: "German Model", supported_languages: ["de-AT"], is_recommended: true });
const none = model("empty", { name: "No Languages", supported_languages: [] });
const legacy = model("old", { name: "Old", source: { Url: { url: "u", sha256: null } }, engine_type: "TranscribeCpp", runnable: false });
const custom = model("mine", { name: "Mine", is_custom: true, is_downloaded: true });

function stock(models = [v2, de, none, legacy, custom], current = v2.id) {
  useModelStore.setState({
    models, currentModel: current, loading: false, downloadingModels: new Set(), verifyingModels: new Set(),
    extractingModels: new Set(), downloadProgress: new Map(), downloadStats: new Map(), initialized: true,
  });
}

const headings = () => screen.getAllByRole("heading", { level: 2 }).map((h) => h.textContent);
const cardNames = () => screen.getAllByRole("heading", { level: 3 }).map((h) => h.textContent);

describe("models section", () => {
  beforeEach(() => {
    resetBackEnd();
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  it("shows the selected model active under Downloaded Models above Available to Download", () => {
    stock();
    render(<ModelsSettings />);
    expect(headings()).toEqual(["Downloaded Models", "Available to Download"]);
    expect(cardNames()).toEqual(["Parakeet V2", "Mine", "German Model", "No Languages"]);
    const active = screen.getByText("Parakeet V2").closest("div.rounded-xl") as HTMLElement;
    expect(within(active).getByText("Active")).toBeTruthy();
  });

  it("a search that matches nothing says so under the heading that stays", async () => {
    stock();
    render(<ModelsSettings />);
    await userEvent.type(screen.getByRole("searchbox"), "zzz");
    expect(screen.getByText("No models match this filter.")).toBeTruthy();
    expect(headings()).toEqual(["Downloaded Models"]);
  });

  it("the German filter keeps a de-AT model and hides one without languages", async () => {
    stock();
    render(<ModelsSettings />);
    await userEvent.click(screen.getByRole("button", { name: "All Languages" }));
    await userEvent.keyboard("Germ{Enter}");
    expect(cardNames()).toEqual(["German Model"]);
    expect(screen.getByRole("button", { name: "German" })).toBeTruthy();
  });

  it.each([
    ["the selected custom model first, other custom models after the rest", [custom, model("c2", { is_custom: true }), v2], "mine", ["mine", "parakeet-tdt-0.6b-v2", "c2"]],
    ["a downloaded legacy model is listed", [{ ...legacy, is_downloaded: true }], "", ["old"]],
  ])("%s", (_c, models, current, ids) => {
    const g = groupModels(models, { query: "", language: null, streaming: false, translation: false }, current, new Set(), new Set());
    expect(g.downloaded.map((m) => m.id)).toEqual(ids);
  });

  it("delete asks the native question naming the active model, and deletes on yes", async () => {
    stock();
    const h = fake().handlers;
    h["plugin:dialog|ask"] = () => true;
    h.delete_model = () => null;
    h.get_available_models = () => [];
    h.get_current_model = () => "";
    render(<ModelsSettings />);
    await userEvent.click(screen.getAllByRole("button", { name: "Delete" })[0]!);
    await vi.waitFor(() => expect(fake().namesCalled()).toContain("delete_model"), WAIT);
    expect(fake().calls.find((c) => c.cmd === "plugin:dialog|ask")?.args).toEqual({
      title: "Delete Model", kind: "warning",
      message: "Parakeet TDT v2 is your active model. Deleting it will stop transcriptions until you select a new model. Are you sure?",
    });
    expect(fake().calls.find((c) => c.cmd === "delete_model")?.args).toEqual({ modelId: v2.id });
  });

  it("a missing question service shows an error toast and deletes nothing", async () => {
    stock();
    const { Toaster } = await import("sonner");
    render(<><ModelsSettings /><Toaster /></>);
    await userEvent.click(screen.getAllByRole("button", { name: "Delete" })[0]!);
    expect(await screen.findByText("Delete Model failed: unknown command: plugin:dialog|ask")).toBeTruthy();
    expect(fake().namesCalled()).not.toContain("delete_model");
  });
});

describe("footer selector", () => {
  beforeEach(() => resetBackEnd());
  const base = { models: [v2], shown: v2.id, status: "ready" as const, error: null, verifying: new Set<string>(), extracting: new Set<string>(), progress: new Map() };
  const p = (id: string, percentage: number) => ({ model_id: id, downloaded: 0, total: 0, percentage });

  it.each([
    ["ready", base, "Parakeet V2"],
    ["one verifying", { ...base, verifying: new Set([v2.id]) }, "Verifying Parakeet V2..."],
    ["unknown verifying", { ...base, verifying: new Set(["x"]) }, "Verifying Verifying..."],
    ["two downloads", { ...base, progress: new Map([["a", p("a", 1)], ["b", p("b", 2)]]) }, "Downloading 2 models..."],
    ["one download clamps", { ...base, progress: new Map([["a", p("a", 140)]]) }, "Downloading 100%"],
    ["none", { ...base, models: [{ ...v2, is_downloaded: false }], shown: "", status: "none" as const }, "No Model - Download Required"],
    ["none chosen though one is downloaded", { ...base, shown: "", status: "none" as const }, "No model chosen – open Models"],
    ["loading unknown", { ...base, shown: "x", status: "loading" as const }, "Loading..."],
    ["error", { ...base, status: "error" as const, error: "bad file" }, "bad file"],
  ])("%s", (_c, input, text) => {
    expect(selectorText(t, input).text).toBe(text);
  });

  it("a finished download switches 500 ms later unless recording", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    stock([v2, { ...de, is_downloaded: true }]);
    const h = fake().handlers;
    let recording = true;
    h.get_transcription_model_status = () => v2.id;
    h.is_recording = () => recording;
    h.set_active_model = () => null;
    render(<ModelSelector />);
    expect(await screen.findByText("Parakeet V2")).toBeTruthy();
    act(() => void fake().emit("model-download-complete", de.id));
    await act(async () => void (await vi.advanceTimersByTimeAsync(600)));
    expect(fake().namesCalled()).toContain("is_recording");
    expect(fake().namesCalled()).not.toContain("set_active_model");
    recording = false;
    act(() => void fake().emit("model-download-complete", de.id));
    await act(async () => void (await vi.advanceTimersByTimeAsync(400)));
    expect(fake().namesCalled()).not.toContain("set_active_model");
    await act(async () => void (await vi.advanceTimersByTimeAsync(200)));
    await vi.waitFor(() => expect(fake().calls).toContainEqual({ cmd: "set_active_model", args: { modelId: de.id } }), WAIT);
    vi.useRealTimers();
  });

  it("two downloads show two bars and the count, without a speed", () => {
    stock();
    useModelStore.setState({ downloadProgress: new Map([["a", p("a", 10)], ["b", p("b", 20)]]) });
    render(<ModelSelector />);
    expect(screen.getByTestId("download-strip").textContent).toBe("2 downloading...");
  });

  // The strip and the footer's own failure texts read in the page's language.
  it.each([
    ["one download", [["a", 10]], "جارٍ التنزيل..."],
    ["two downloads", [["a", 10], ["b", 20]], "جارٍ التنزيل (\u20682\u2069)..."],
  ] as const)("in Arabic, the strip of %s", async (_c, downloads, text) => {
    stock();
    useModelStore.setState({ downloadProgress: new Map(downloads.map(([id, at]) => [id, p(id, at)])) });
    await act(async () => void (await i18n.changeLanguage("ar")));
    try {
      render(<ModelSelector />);
      expect(screen.getByTestId("download-strip").textContent).toBe(text);
      expect(screen.getByRole("button", { expanded: false }).title).toMatch(/^حالة النموذج: /);
    } finally {
      await act(async () => void (await i18n.changeLanguage("en")));
    }
  });

  it("a failed switch says so in the page's language", async () => {
    stock([v2, { ...de, is_downloaded: true }]);
    fake().handlers.get_transcription_model_status = () => v2.id;
    fake().handlers.set_active_model = () => Promise.reject("no");
    await act(async () => void (await i18n.changeLanguage("de")));
    try {
      render(<ModelSelector />);
      await userEvent.click(await screen.findByRole("button", { expanded: false }));
      await userEvent.click(screen.getByRole("option", { name: /German Model/ }));
      expect(await screen.findByText("Modell konnte nicht gewechselt werden")).toBeTruthy();
    } finally {
      await act(async () => void (await i18n.changeLanguage("en")));
    }
  });
});
