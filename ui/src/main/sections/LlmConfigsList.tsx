import { useState } from "react";
import { useTranslation } from "react-i18next";
import { ChevronDown, ChevronUp, Pencil, Plus, Trash2 } from "lucide-react";
import type { LlmConfig, LlmProviderType } from "../../shared/types";
import { Button, TextArea, TextInput } from "../controls/inputs";
import { SettingsGroup } from "../controls/SettingsGroup";
import { useSettingsStore } from "../stores/settingsStore";
import { SectionPage } from "./SectionPage";

export interface CloudProvider {
  value: LlmProviderType;
  label: string;
  endpoint: string;
  model: string;
  usesPrompt: boolean;
  usesKeywords: boolean;
}

export const CLOUD_PROVIDERS: CloudProvider[] = [
  { value: "gemini", label: "Gemini", endpoint: "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions", model: "gemini-2.0-flash", usesPrompt: true, usesKeywords: false },
  { value: "gemini_live", label: "Gemini Live", endpoint: "wss://generativelanguage.googleapis.com", model: "gemini-2.5-flash-native-audio-latest", usesPrompt: false, usesKeywords: false },
  { value: "groq", label: "Groq", endpoint: "https://api.groq.com/openai/v1/audio/transcriptions", model: "whisper-large-v3-turbo", usesPrompt: false, usesKeywords: false },
  { value: "whisper", label: "OpenAI Whisper", endpoint: "https://api.openai.com/v1/audio/transcriptions", model: "whisper-1", usesPrompt: false, usesKeywords: false },
  { value: "elevenlabs", label: "ElevenLabs", endpoint: "https://api.elevenlabs.io/v1/speech-to-text", model: "scribe_v1", usesPrompt: false, usesKeywords: false },
  { value: "deepgram", label: "Deepgram", endpoint: "https://api.deepgram.com/v1/listen", model: "nova-2", usesPrompt: false, usesKeywords: true },
  { value: "assemblyai", label: "AssemblyAI", endpoint: "https://api.assemblyai.com/v2", model: "best", usesPrompt: false, usesKeywords: true },
  { value: "custom", label: "Custom", endpoint: "", model: "", usesPrompt: true, usesKeywords: false },
];

export const DEFAULT_PROMPT = "Transcribe this audio. Return only the transcribed text without any additional commentary.";

const providerOf = (value: string | undefined) => CLOUD_PROVIDERS.find((p) => p.value === value);
export const providerLabel = (value: string | undefined) => providerOf(value)?.label ?? "Custom";

export function newConfigId(now = Date.now(), random = Math.random()): string {
  return `llm_${now}_${random.toString(36).slice(2, 11)}`;
}

interface Form {
  name: string;
  provider_type: LlmProviderType;
  endpoint: string;
  api_key: string;
  model: string;
  prompt: string;
  keywords: string;
}

const gemini = CLOUD_PROVIDERS[0]!;
const emptyForm = (): Form => ({ name: "", provider_type: "gemini", endpoint: "", api_key: "", model: "", prompt: "", keywords: "" });

function ConfigEnabledSwitch({ on, label, onToggle }: { on: boolean; label: string; onToggle: () => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      onClick={(e) => {
        e.stopPropagation();
        onToggle();
      }}
      className={`relative h-5 w-9 rounded-full transition-colors ${on ? "bg-background-ui" : "bg-mid-gray/30"}`}
    >
      <span className="absolute top-0.5 h-4 w-4 rounded-full bg-white shadow transition-all" style={{ insetInlineStart: on ? 18 : 2 }} />
    </button>
  );
}

export function LlmConfigsList() {
  const { t } = useTranslation();
  const configs = useSettingsStore((s) => s.settings?.llm_configs ?? []);
  const updating = useSettingsStore((s) => s.isUpdating);
  const store = useSettingsStore.getState;
  const [form, setForm] = useState<Form>(emptyForm);
  const [isAdding, setAdding] = useState(false);
  const [editingId, setEditingId] = useState<string | null>(null);
  const [expandedId, setExpandedId] = useState<string | null>(null);
  const busyList = !!updating["llm_configs_add"] || !!updating["llm_configs_reorder"];
  const text = (key: string, english: string) => t(key, { defaultValue: english });

  const reset = () => {
    setForm(emptyForm());
    setAdding(false);
    setEditingId(null);
  };
  const startAdding = () => {
    setEditingId(null);
    setExpandedId(null);
    setForm({ ...emptyForm(), endpoint: gemini.endpoint, model: gemini.model, prompt: DEFAULT_PROMPT });
    setAdding(true);
  };
  const startEditing = (c: LlmConfig) => {
    setEditingId(c.id);
    setAdding(false);
    setExpandedId(c.id);
    setForm({ name: c.name, provider_type: c.provider_type ?? "gemini", endpoint: c.endpoint, api_key: c.api_key, model: c.model, prompt: c.prompt, keywords: c.keywords ?? "" });
  };
  const valid = form.name.trim() !== "" && form.endpoint.trim() !== "" && form.api_key.trim() !== "";
  const save = async () => {
    if (!valid) return;
    const fields = {
      name: form.name.trim(), provider_type: form.provider_type, endpoint: form.endpoint.trim(), api_key: form.api_key.trim(),
      model: form.model.trim(), prompt: form.prompt.trim(), keywords: form.keywords.trim(),
    };
    try {
      if (editingId) {
        const stored = configs.find((c) => c.id === editingId);
        await store().updateLlmConfig({ id: editingId, ...fields, enabled: stored ? stored.enabled !== false : true });
      } else await store().addLlmConfig({ id: newConfigId(), ...fields, enabled: true });
      reset();
    } catch (error) {
      console.error("Failed to save LLM config:", error);
    }
  };
  const move = async (i: number, by: -1 | 1) => {
    const j = i + by;
    if (configs.length < 2 || j < 0 || j >= configs.length) return;
    const ids = configs.map((c) => c.id);
    [ids[i], ids[j]] = [ids[j]!, ids[i]!];
    try {
      await store().reorderLlmConfigs(ids);
    } catch (error) {
      console.error(by < 0 ? "Failed to move LLM config up:" : "Failed to move LLM config down:", error);
    }
  };
  const remove = async (id: string) => {
    try {
      await store().removeLlmConfig(id);
    } catch (error) {
      console.error("Failed to delete LLM config:", error);
    }
    if (editingId === id) reset();
  };
  const toggle = async (c: LlmConfig) => {
    try {
      await store().updateLlmConfig({ ...c, enabled: !(c.enabled !== false) });
    } catch (error) {
      console.error("Failed to toggle LLM config:", error);
    }
  };

  const provider = providerOf(form.provider_type) ?? gemini;
  const field = (key: keyof Form, labelKey: string, english: string, props: React.InputHTMLAttributes<HTMLInputElement> = {}, required = false) => (
    <label className="flex flex-col gap-1 text-sm">
      <span>{text(labelKey, english)}{required ? " *" : ""}</span>
      <TextInput variant="compact" value={form[key]} onChange={(e) => setForm((f) => ({ ...f, [key]: e.target.value }))} {...props} />
    </label>
  );
  const formView = (
    <div className="flex flex-col gap-3 p-3" data-testid="llm-form">
      {field("name", "settings.llmConfigs.form.name", "Name", { placeholder: text("settings.llmConfigs.form.namePlaceholder", "e.g., Gemini Primary") }, true)}
      <label className="flex flex-col gap-1 text-sm">
        <span>{text("settings.llmConfigs.form.providerType", "Provider Type")} *</span>
        <select
          value={form.provider_type}
          onChange={(e) => {
            const p = providerOf(e.target.value) ?? gemini;
            setForm((f) => ({ ...f, provider_type: p.value, endpoint: p.endpoint, model: p.model }));
          }}
          className="rounded-md border border-mid-gray/30 bg-background px-2 py-1 text-sm"
        >
          {CLOUD_PROVIDERS.map((p) => (
            <option key={p.value} value={p.value}>
              {p.label}
            </option>
          ))}
        </select>
      </label>
      {field("endpoint", "settings.llmConfigs.form.endpoint", "API Endpoint", { placeholder: "https://api.example.com/v1/chat/completions", dir: "ltr" }, true)}
      {field("api_key", "settings.llmConfigs.form.apiKey", "API Key", { type: "password", placeholder: text("settings.llmConfigs.form.apiKeyPlaceholder", "Enter your API key") }, true)}
      {field("model", "settings.llmConfigs.form.model", "Model", { placeholder: "gemini-2.0-flash" })}
      {provider.usesPrompt && (
        <label className="flex flex-col gap-1 text-sm">
          <span>{text("settings.llmConfigs.form.prompt", "System Prompt")}</span>
          <TextArea variant="compact" className="min-h-20" value={form.prompt} placeholder={text("settings.llmConfigs.form.promptPlaceholder", "Transcribe this audio...")} onChange={(e) => setForm((f) => ({ ...f, prompt: e.target.value }))} />
        </label>
      )}
      {provider.usesKeywords && (
        <>
          {field("keywords", "settings.llmConfigs.form.keywords", "Keywords (Word Boost)", { placeholder: text("settings.llmConfigs.form.keywordsPlaceholder", "") })}
          <p className="text-xs text-mid-gray">{text("settings.llmConfigs.form.keywordsHint", "Comma-separated words to boost recognition accuracy")}</p>
        </>
      )}
      <div className="flex justify-end gap-2">
        <Button variant="secondary" onClick={reset}>
          {text("common.cancel", "Cancel")}
        </Button>
        <Button disabled={!valid} onClick={() => void save()}>
          {editingId ? text("common.save", "Save") : text("common.add", "Add")}
        </Button>
      </div>
    </div>
  );

  return (
    <SettingsGroup title={text("settings.llmConfigs.title", "LLM Configurations")} description={text("settings.llmConfigs.description", "")}>
      {configs.length === 0 && !isAdding && (
        <div className="px-4 py-3 text-sm text-mid-gray">
          <p>{text("settings.llmConfigs.empty", "No LLM configurations yet.")}</p>
          <p>{text("settings.llmConfigs.emptyHint", "Add your first configuration below.")}</p>
        </div>
      )}
      {configs.map((c, i) => {
        const p = providerOf(c.provider_type);
        const open = expandedId === c.id;
        const editing = editingId === c.id;
        return (
          <div key={c.id} data-testid="llm-card" className={c.enabled === false ? "opacity-60" : ""}>
            <div
              className="flex items-center gap-2 px-3 py-2"
              onClick={() => {
                if (!editing) setExpandedId(open ? null : c.id);
              }}
            >
              <div className="flex flex-col" onClick={(e) => e.stopPropagation()}>
                <button type="button" aria-label={text("settings.llmConfigs.moveUp", "Move up")} title={text("settings.llmConfigs.moveUp", "Move up")} disabled={i === 0 || busyList} onClick={() => void move(i, -1)} className="disabled:opacity-30">
                  <ChevronUp size={12} aria-hidden="true" />
                </button>
                <button type="button" aria-label={text("settings.llmConfigs.moveDown", "Move down")} title={text("settings.llmConfigs.moveDown", "Move down")} disabled={i === configs.length - 1 || busyList} onClick={() => void move(i, 1)} className="disabled:opacity-30">
                  <ChevronDown size={12} aria-hidden="true" />
                </button>
              </div>
              <span className="font-mono text-xs text-mid-gray">#{i + 1}</span>
              <div className="min-w-0 flex-1">
                <div className="flex items-center gap-2">
                  <span className="clip-room truncate text-sm font-medium">{c.name}</span>
                  <span className="rounded bg-mid-gray/15 px-1.5 text-[10px]">{providerLabel(c.provider_type)}</span>
                </div>
                <p className="clip-room truncate text-xs text-mid-gray">{c.model || "No model specified"}</p>
              </div>
              <ConfigEnabledSwitch on={c.enabled !== false} label={c.name} onToggle={() => void toggle(c)} />
              <button type="button" aria-label={`Edit ${c.name}`} onClick={(e) => (e.stopPropagation(), startEditing(c))} className="rounded p-1 hover:bg-mid-gray/10">
                <Pencil size={14} aria-hidden="true" />
              </button>
              <button type="button" aria-label={`${text("common.delete", "Delete")} ${c.name}`} onClick={(e) => (e.stopPropagation(), void remove(c.id))} className="rounded p-1 text-brand-error hover:bg-brand-error/10">
                <Trash2 size={14} aria-hidden="true" />
              </button>
              <ChevronDown size={14} aria-hidden="true" className={open ? "rotate-180" : ""} />
            </div>
            {editing ? (
              formView
            ) : (
              open && (
                <dl className="grid grid-cols-[auto_1fr] gap-x-2 gap-y-1 px-4 pb-3 text-xs">
                  <dt>{text("settings.llmConfigs.form.providerType", "Provider Type")}:</dt>
                  <dd>{providerLabel(c.provider_type)}</dd>
                  <dt>{text("settings.llmConfigs.form.endpoint", "API Endpoint")}:</dt>
                  <dd dir="ltr" className="break-all font-mono">{c.endpoint}</dd>
                  <dt>{text("settings.llmConfigs.form.model", "Model")}:</dt>
                  <dd>{c.model || "-"}</dd>
                  {(p?.usesPrompt ?? true) && (
                    <>
                      <dt>{text("settings.llmConfigs.form.prompt", "System Prompt")}:</dt>
                      <dd>{c.prompt || "-"}</dd>
                    </>
                  )}
                  {p?.usesKeywords && c.keywords && (
                    <>
                      <dt>{text("settings.llmConfigs.form.keywords", "Keywords (Word Boost)")}:</dt>
                      <dd>{c.keywords}</dd>
                    </>
                  )}
                </dl>
              )
            )}
          </div>
        );
      })}
      {isAdding && !editingId && formView}
      {!isAdding && !editingId && (
        <div className="p-2">
          <Button variant="secondary" className="flex w-full items-center justify-center gap-1" disabled={busyList} onClick={startAdding}>
            <Plus size={14} aria-hidden="true" />
            {text("settings.llmConfigs.addNew", "Add LLM Configuration")}
          </Button>
        </div>
      )}
    </SettingsGroup>
  );
}

export function ApiTranscriptionSettings() {
  return (
    <SectionPage titleKey="settings.llmConfigs.title">
      <LlmConfigsList />
    </SectionPage>
  );
}
