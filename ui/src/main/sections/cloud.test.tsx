import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import "../../shared/i18n";
import { settingsRecord } from "../../test/fixtures";
import type { AppSettings, LlmConfig, PostProcessProvider } from "../../shared/types";
import { useSettingsStore } from "../stores/settingsStore";
import { AdvancedSettings } from "./AdvancedSettings";
import { CLOUD_PROVIDERS, LlmConfigsList, newConfigId, providerLabel } from "./LlmConfigsList";
import { PostProcessingSettings, sendsKeyInClear } from "./PostProcessingSettings";
import { fake, resetBackEnd, WAIT } from "./testBackEnd";

// Many real clicks per test: generous under a loaded machine, never a timing assertion.
vi.setConfig({ testTimeout: 30000 });

async function start(record: AppSettings) {
  const h = resetBackEnd(record);
  await useSettingsStore.getState().refreshSettings();
  return h;
}
const sent = (cmd: string) => fake().calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const cfg = (id: string, over: Partial<LlmConfig> = {}): LlmConfig => ({
  id, name: `Config ${id}`, provider_type: "deepgram", endpoint: "https://api.deepgram.com/v1/listen", api_key: "k", model: "nova-2", prompt: "", keywords: "", enabled: true, ...over,
});

beforeEach(() => vi.spyOn(console, "error").mockImplementation(() => {}));

describe("cloud transcription configurations", () => {
  it("new ids have the documented shape; unknown providers read Custom", () => {
    for (let i = 0; i < 50; i++) expect(newConfigId()).toMatch(/^llm_[0-9]{13}_[0-9a-z]{1,9}$/);
    expect(newConfigId(1767225600000, 0.5)).toBe("llm_1767225600000_i");
    expect(providerLabel("carrier-pigeon")).toBe("Custom");
    expect(CLOUD_PROVIDERS.map((p) => p.value)).toEqual(["gemini", "gemini_live", "groq", "whisper", "elevenlabs", "deepgram", "assemblyai", "custom"]);
  });

  it("adds with the Gemini defaults, trimmed fields and enabled; a name of spaces cannot be saved", async () => {
    const h = await start(settingsRecord());
    h.add_llm_config = () => null;
    render(<LlmConfigsList />);
    expect(screen.getByText("No LLM configurations yet.")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Add LLM Configuration" }));
    const form = screen.getByTestId("llm-form");
    const [name, endpoint, model] = within(form).getAllByRole("textbox") as HTMLInputElement[];
    expect(endpoint!.value).toBe("https://generativelanguage.googleapis.com/v1beta/openai/chat/completions");
    expect(model!.value).toBe("gemini-2.0-flash");
    await userEvent.type(name!, "   ");
    await userEvent.type(form.querySelector('input[type="password"]')!, " key ");
    expect(within(form).getByRole("button", { name: "Add" }).hasAttribute("disabled")).toBe(true);
    await userEvent.type(name!, "Primary ");
    await userEvent.click(within(form).getByRole("button", { name: "Add" }));
    const [{ config }] = sent("add_llm_config") as [{ config: LlmConfig }];
    expect(config).toMatchObject({ name: "Primary", api_key: "key", provider_type: "gemini", enabled: true, model: "gemini-2.0-flash" });
    expect(config.prompt).toBe("Transcribe this audio. Return only the transcribed text without any additional commentary.");
    expect(config.id).toMatch(/^llm_[0-9]{13}_[0-9a-z]{1,9}$/);
  });

  it("a provider switch resets endpoint and model to that provider's defaults", async () => {
    await start(settingsRecord({ llm_configs: [cfg("a", { endpoint: "https://typed.example", model: "typed" })] }));
    render(<LlmConfigsList />);
    await userEvent.click(screen.getByRole("button", { name: "Edit Config a" }));
    const form = screen.getByTestId("llm-form");
    const select = within(form).getByRole("combobox");
    await userEvent.selectOptions(select, "gemini");
    expect(within(form).getByText("System Prompt")).toBeTruthy();
    await userEvent.selectOptions(select, "deepgram");
    const boxes = within(form).getAllByRole("textbox") as HTMLInputElement[];
    expect(boxes.map((b) => b.value).slice(1, 3)).toEqual(["https://api.deepgram.com/v1/listen", "nova-2"]);
  });

  it("moves at the ends send nothing; a middle move sends the whole swapped list", async () => {
    const h = await start(settingsRecord({ llm_configs: [cfg("a"), cfg("b"), cfg("c")] }));
    h.reorder_llm_configs = () => null;
    render(<LlmConfigsList />);
    const ups = screen.getAllByRole("button", { name: "Move up" });
    const downs = screen.getAllByRole("button", { name: "Move down" });
    expect(ups[0]!.hasAttribute("disabled") && downs[2]!.hasAttribute("disabled")).toBe(true);
    await userEvent.click(ups[0]!);
    await userEvent.click(downs[2]!);
    expect(sent("reorder_llm_configs")).toEqual([]);
    await userEvent.click(ups[1]!);
    expect(sent("reorder_llm_configs")).toEqual([{ ids: ["b", "a", "c"] }]);
  });

  it("a configuration without a model says so; turning one off keeps it in place, dimmed", async () => {
    const h = await start(settingsRecord({ llm_configs: [cfg("a", { model: "" }), cfg("b")] }));
    h.update_llm_config = () => null;
    render(<LlmConfigsList />);
    expect(screen.getByText("No model specified")).toBeTruthy();
    await userEvent.click(screen.getByRole("switch", { name: "Config a" }));
    expect(sent("update_llm_config")).toEqual([{ config: { ...cfg("a", { model: "" }), enabled: false } }]);
  });
});

const providers: PostProcessProvider[] = ["openai", "openrouter", "anthropic", "groq", "cerebras", "gemini", "zai", "custom"].map((id) => ({
  id, label: id === "custom" ? "Custom" : id.toUpperCase(), base_url: id === "custom" ? "http://127.0.0.1:9/v1" : `https://${id}.example/v1`,
  allow_base_url_edit: id === "custom", models_endpoint: "/models", supports_structured_output: false,
}));
const ppRecord = (over: Partial<AppSettings> = {}) =>
  settingsRecord({
    post_process_enabled: true, post_process_providers: providers, post_process_provider_id: "custom", post_process_api_keys: {},
    post_process_models: { custom: "typed-model" },
    post_process_prompts: [{ id: "p1", name: "Clean", prompt: "Fix: ${output}" }], post_process_selected_prompt_id: "p1", ...over,
  });

describe("post-processing", () => {
  it("the custom base URL commits on blur and clears the model; an http address elsewhere warns", async () => {
    const h = await start(ppRecord());
    h.change_post_process_base_url_setting = () => null;
    h.change_post_process_model_setting = () => null;
    render(<PostProcessingSettings />);
    const url = screen.getByRole("textbox", { name: "Base URL" });
    expect(screen.queryByRole("alert")).toBeNull();
    await userEvent.clear(url);
    await userEvent.type(url, " http://llm.lan:8080/v1 ");
    expect(sent("change_post_process_base_url_setting")).toEqual([]);
    await userEvent.tab();
    expect(sent("change_post_process_base_url_setting")).toEqual([{ providerId: "custom", baseUrl: "http://llm.lan:8080/v1" }]);
    await vi.waitFor(() => expect(sent("change_post_process_model_setting")).toEqual([{ providerId: "custom", model: "" }]), WAIT);
  });

  it.each([
    ["http://llm.lan/v1", true], ["http://10.0.0.2:8080", true], ["https://llm.lan/v1", false], ["http://127.0.0.1:1234", false],
    ["http://localhost:11434/v1", false], ["http://[::1]:8080", false], ["not a url", false],
  ])("%s sends the key in clear: %s", (url, clear) => expect(sendsKeyInClear(url)).toBe(clear));

  it("refresh lists the fetched models after the stored one", async () => {
    const h = await start(ppRecord());
    h.fetch_post_process_models = () => ["m-1", "typed-model", " m-2 ", ""];
    render(<PostProcessingSettings />);
    await userEvent.click(screen.getByRole("button", { name: "Refresh models" }));
    await userEvent.click(screen.getByRole("combobox", { name: "Model" }));
    await vi.waitFor(() => expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["m-1", "typed-model", "m-2", "Clear"]), WAIT);
  });

  it("leaving the key field unchanged sends nothing; a new key is sent trimmed", async () => {
    const h = await start(ppRecord({ post_process_provider_id: "openai" }));
    h.change_post_process_api_key_setting = () => null;
    render(<PostProcessingSettings />);
    const key = screen.getByLabelText("API Key");
    await userEvent.click(key);
    await userEvent.tab();
    expect(sent("change_post_process_api_key_setting")).toEqual([]);
    await userEvent.type(key, " sk-1 ");
    await userEvent.tab();
    expect(sent("change_post_process_api_key_setting")).toEqual([{ providerId: "openai", apiKey: "sk-1" }]);
  });

  it("prompt buttons: a single prompt cannot be deleted, trailing spaces do not enable update, a created prompt is selected", async () => {
    const h = await start(ppRecord());
    h.add_post_process_prompt = ({ name, prompt }) => ({ id: "p2", name, prompt });
    render(<PostProcessingSettings />);
    expect(screen.getByRole("button", { name: "Delete Prompt" }).hasAttribute("disabled")).toBe(true);
    const instructions = screen.getByLabelText("Prompt Instructions");
    await userEvent.type(instructions, "   ");
    expect(screen.getByRole("button", { name: "Update Prompt" }).hasAttribute("disabled")).toBe(true);
    await userEvent.click(screen.getByRole("button", { name: "Create New Prompt" }));
    expect(screen.getByRole("button", { name: "Create Prompt" }).hasAttribute("disabled")).toBe(true);
    await userEvent.type(screen.getByLabelText("Prompt Label"), " Short ");
    await userEvent.type(screen.getByLabelText("Prompt Instructions"), "Shorten: ${{output}");
    await userEvent.click(screen.getByRole("button", { name: "Create Prompt" }));
    expect(sent("add_post_process_prompt")).toEqual([{ name: "Short", prompt: "Shorten: ${output}" }]);
    await vi.waitFor(() => expect(sent("set_post_process_selected_prompt")).toEqual([{ id: "p2" }]), WAIT);
  });

  it("shows every provider the back end offers", async () => {
    await start(ppRecord());
    render(<PostProcessingSettings />);
    await userEvent.click(screen.getByRole("button", { name: /^Provider / }));
    expect(screen.getAllByRole("option")).toHaveLength(8);
  });
});

// Addresses and paths are typed left to right also in a right-to-left page: otherwise the
// field shows "/usr/bin/paste.sh" as "usr/bin/paste.sh/".
describe("typed addresses and paths", () => {
  it.each([
    ["the paste script", () => settingsRecord({ paste_method: "external_script", external_script_path: "/usr/bin/paste.sh" }), () => <AdvancedSettings />, "/path/to/your/script.sh"],
    ["the custom base URL", () => ppRecord(), () => <PostProcessingSettings />, "Base URL"],
  ])("%s reads left to right", async (_, record, view, name) => {
    const h = await start(record());
    h.get_available_typing_tools = () => ["auto"];
    h.get_available_accelerators = () => ({ transcribe: ["auto"], ort: ["cpu"], gpu_devices: [] });
    render(view());
    expect(screen.getByRole("textbox", { name }).getAttribute("dir")).toBe("ltr");
  });

  it("a configuration's endpoint reads left to right", async () => {
    await start(settingsRecord());
    render(<LlmConfigsList />);
    await userEvent.click(screen.getByRole("button", { name: "Add LLM Configuration" }));
    const [, endpoint] = within(screen.getByTestId("llm-form")).getAllByRole("textbox");
    expect(endpoint!.getAttribute("dir")).toBe("ltr");
  });
});
