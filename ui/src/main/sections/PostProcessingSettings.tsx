import { useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { Trans, useTranslation } from "react-i18next";
import { RefreshCw } from "lucide-react";
import { callPlain, callWrapped } from "../../shared/bindings";
import type { AppSettings, LLMPrompt } from "../../shared/types";
import { AlertBox, Button, Dropdown, TextArea, TextInput } from "../controls/inputs";
import { SettingContainer } from "../controls/SettingContainer";
import { SettingsGroup } from "../controls/SettingsGroup";
import { ShortcutInput } from "../shortcut/ShortcutInput";
import { useSettings, useSettingsStore } from "../stores/settingsStore";
import { SectionPage } from "./SectionPage";

const ON_DEVICE = "apple_intelligence";

export function providerState(s: AppSettings | null, fetched: Record<string, string[]>) {
  const providers = s?.post_process_providers ?? [];
  const id = s?.post_process_provider_id || providers[0]?.id || "openai";
  const provider = providers.find((p) => p.id === id) ?? providers[0];
  const model = s?.post_process_models?.[id] ?? "";
  const options = [...new Set((fetched[id] ?? []).map((m) => m.trim()).filter(Boolean))];
  if (model && !options.includes(model)) options.push(model);
  return {
    providers,
    id,
    provider,
    custom: id === "custom",
    onDevice: id === ON_DEVICE,
    baseUrl: provider?.base_url ?? "",
    apiKey: s?.post_process_api_keys?.[id] ?? "",
    model,
    options,
  };
}

// A key sent in plain http to another machine can be read on the way.
export function sendsKeyInClear(url: string): boolean {
  try {
    const u = new URL(url.trim());
    if (u.protocol !== "http:") return false;
    const host = u.hostname.replace(/^\[|\]$/g, "");
    return !(host === "localhost" || host.endsWith(".localhost") || /^127\./.test(host) || host === "::1");
  } catch {
    return false;
  }
}

// A field that keeps its own text while typing and hands it on when it loses the focus.
function CommitField({ value, onCommit, ...rest }: { value: string; onCommit: (text: string) => void } & Omit<React.InputHTMLAttributes<HTMLInputElement>, "value" | "onChange">) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  return <TextInput variant="compact" {...rest} value={text} onChange={(e) => setText(e.target.value)} onBlur={() => onCommit(text)} />;
}

function ModelSelect({ value, options, disabled, loading, onChange }: { value: string; options: string[]; disabled: boolean; loading: boolean; onChange: (model: string) => void }) {
  const { t } = useTranslation();
  const [text, setText] = useState("");
  const [open, setOpen] = useState(false);
  const [rect, setRect] = useState<{ top: number; left: number; width: number } | null>(null);
  const typed = text.trim();
  const shown = options.filter((o) => o.toLowerCase().includes(typed.toLowerCase()));
  const choose = (model: string) => {
    setOpen(false);
    setText("");
    onChange(model.trim());
  };
  return (
    <div className="relative min-w-[380px] flex-1">
      <input
        role="combobox"
        aria-expanded={open}
        aria-label={t("settings.postProcessing.api.model.title")}
        aria-busy={loading || undefined}
        disabled={disabled}
        value={open ? text : value}
        placeholder={t(options.length ? "settings.postProcessing.api.model.placeholderWithOptions" : "settings.postProcessing.api.model.placeholderNoOptions")}
        onFocus={(e) => {
          // The list is drawn above the page, so a group's clipping cannot hide it.
          const r = e.currentTarget.getBoundingClientRect();
          setRect({ top: r.bottom + 4, left: r.left, width: r.width });
          setText("");
          setOpen(true);
        }}
        onBlur={() => setTimeout(() => setOpen(false), 150)}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            if (shown[0] && !typed) choose(shown[0]);
            else if (typed) choose(shown.find((o) => o === typed) ?? typed);
          } else if (e.key === "Escape") setOpen(false);
        }}
        className="w-full rounded-md border border-mid-gray/30 bg-background px-2 py-1 text-sm disabled:opacity-50"
      />
      {open && rect && createPortal(
        <ul
          role="listbox"
          aria-label={t("settings.postProcessing.api.model.title")}
          className="fixed z-50 max-h-60 overflow-y-auto rounded-md border border-mid-gray/30 bg-background py-1 text-sm shadow-lg"
          style={{ top: rect.top, left: rect.left, width: rect.width }}
        >
          {shown.map((o) => (
            <li key={o} role="option" aria-selected={o === value} onMouseDown={() => choose(o)} className="cursor-pointer px-3 py-1 hover:bg-mid-gray/10">
              {o}
            </li>
          ))}
          {typed && !options.includes(typed) && (
            <li role="option" aria-selected={false} onMouseDown={() => choose(typed)} className="cursor-pointer px-3 py-1 hover:bg-mid-gray/10">
              {`Use "${typed}"`}
            </li>
          )}
          {value && (
            <li role="option" aria-selected={false} onMouseDown={() => choose("")} className="cursor-pointer px-3 py-1 text-mid-gray hover:bg-mid-gray/10">
              {t("common.clear")}
            </li>
          )}
        </ul>,
        document.body,
      )}
    </div>
  );
}

function PostProcessingSettingsApi() {
  const { t } = useTranslation();
  const s = useSettings();
  const p = providerState(s.settings, s.postProcessModelOptions);
  const [unavailable, setUnavailable] = useState(false);
  const fetchModels = (id: string) => void s.fetchPostProcessModels(id);

  const changeProvider = async (id: string) => {
    setUnavailable(false);
    if (id === p.id) return;
    if (id === ON_DEVICE) {
      try {
        if (!(await callPlain<boolean>("check_apple_intelligence_available"))) setUnavailable(true);
      } catch {
        setUnavailable(true);
      }
    }
    await s.setPostProcessProvider(id);
    if (id === ON_DEVICE) return;
    const next = providerState(useSettingsStore.getState().settings, {});
    if (id === "custom" ? next.baseUrl.trim() !== "" : next.apiKey.trim() !== "") fetchModels(id);
  };

  return (
    <SettingsGroup title={t("settings.postProcessing.api.title")}>
      <SettingContainer title={t("settings.postProcessing.api.provider.title")} description={t("settings.postProcessing.api.provider.description")} grouped>
        <Dropdown
          label={t("settings.postProcessing.api.provider.title")}
          options={p.providers.map((x) => ({ value: x.id, label: x.label }))}
          selectedValue={p.id}
          disabled={s.isUpdating("post_process_provider_id")}
          onSelect={(id) => void changeProvider(id)}
        />
      </SettingContainer>
      {p.onDevice ? (
        unavailable && (
          <AlertBox variant="error" flat>
            {t("settings.postProcessing.api.appleIntelligence.unavailable")}
          </AlertBox>
        )
      ) : (
        <>
          {p.custom && (
            <SettingContainer title={t("settings.postProcessing.api.baseUrl.title")} description={t("settings.postProcessing.api.baseUrl.description")} grouped fillControl>
              <div className="flex w-full flex-col items-end gap-1">
                <CommitField
                  aria-label={t("settings.postProcessing.api.baseUrl.title")}
                  dir="ltr"
                  className="w-full max-w-[380px]"
                  value={p.baseUrl}
                  placeholder={t("settings.postProcessing.api.baseUrl.placeholder")}
                  disabled={s.isUpdating(`post_process_base_url:${p.id}`)}
                  title={s.isUpdating(`post_process_base_url:${p.id}`) ? t("notices.baseUrlManaged") : undefined}
                  onCommit={(text) => {
                    const url = text.trim();
                    if (url && url !== p.baseUrl) void s.updatePostProcessBaseUrl(p.id, url);
                  }}
                />
                {sendsKeyInClear(p.baseUrl) && <p role="alert" className="max-w-[380px] text-xs text-brand-warning">{t("notices.insecureBaseUrl")}</p>}
              </div>
            </SettingContainer>
          )}
          <SettingContainer title={t("settings.postProcessing.api.apiKey.title")} description={t("settings.postProcessing.api.apiKey.description")} grouped>
            <CommitField
              type="password"
              aria-label={t("settings.postProcessing.api.apiKey.title")}
              className="min-w-[320px]"
              value={p.apiKey}
              placeholder={t("settings.postProcessing.api.apiKey.placeholder")}
              disabled={s.isUpdating(`post_process_api_key:${p.id}`)}
              onCommit={(text) => {
                if (text.trim() !== p.apiKey) void s.updatePostProcessApiKey(p.id, text.trim());
              }}
            />
          </SettingContainer>
          <SettingContainer
            title={t("settings.postProcessing.api.model.title")}
            description={t(p.custom ? "settings.postProcessing.api.model.descriptionCustom" : "settings.postProcessing.api.model.descriptionDefault")}
            grouped
            layout="stacked"
          >
            <div className="flex items-center gap-2">
              <ModelSelect
                value={p.model}
                options={p.options}
                disabled={s.isUpdating(`post_process_model:${p.id}`)}
                loading={s.isUpdating(`post_process_models_fetch:${p.id}`)}
                onChange={(m) => void s.updatePostProcessModel(p.id, m)}
              />
              <button
                type="button"
                aria-label={t("settings.postProcessing.api.model.refreshModels")}
                disabled={s.isUpdating(`post_process_models_fetch:${p.id}`)}
                onClick={() => fetchModels(p.id)}
                className="flex h-8 w-8 items-center justify-center rounded-md border border-mid-gray/30 hover:bg-mid-gray/10 disabled:opacity-50"
              >
                <RefreshCw size={14} aria-hidden="true" className={s.isUpdating(`post_process_models_fetch:${p.id}`) ? "animate-spin" : ""} />
              </button>
            </div>
          </SettingContainer>
        </>
      )}
    </SettingsGroup>
  );
}

function PostProcessingSettingsPrompts() {
  const { t } = useTranslation();
  const s = useSettings();
  const prompts: LLMPrompt[] = s.settings?.post_process_prompts ?? [];
  const selectedId = s.settings?.post_process_selected_prompt_id ?? null;
  const selected = prompts.find((p) => p.id === selectedId);
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState("");
  const [text, setText] = useState("");

  useEffect(() => {
    if (creating) return;
    setName(selected?.name ?? "");
    setText(selected?.prompt ?? "");
  }, [creating, selected?.id, selected?.name, selected?.prompt]);

  const run = async (command: string, args: Record<string, unknown>, failure: string) => {
    try {
      const reply = await callWrapped<unknown>(command, args);
      if (reply.status === "error") {
        console.error(failure, reply.error);
        return null;
      }
      await s.refreshSettings();
      return reply;
    } catch (error) {
      console.error(failure, error);
      return null;
    }
  };
  const filled = name.trim() !== "" && text.trim() !== "";
  const changed = !!selected && (name.trim() !== selected.name || text.trim() !== selected.prompt.trim());
  const fields = (
    <>
      <label className="flex flex-col gap-1 text-sm">
        {t("settings.postProcessing.prompts.promptLabel")}
        <TextInput variant="compact" value={name} placeholder={t("settings.postProcessing.prompts.promptLabelPlaceholder")} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="flex flex-col gap-1 text-sm">
        {t("settings.postProcessing.prompts.promptInstructions")}
        <TextArea value={text} placeholder={t("settings.postProcessing.prompts.promptInstructionsPlaceholder")} onChange={(e) => setText(e.target.value)} />
      </label>
      <p className="text-xs text-mid-gray">
        <Trans i18nKey="settings.postProcessing.prompts.promptTip" components={{ code: <code className="rounded bg-mid-gray/15 px-1" /> }} />
      </p>
    </>
  );
  return (
    <SettingsGroup title={t("settings.postProcessing.prompts.title")}>
      <SettingContainer
        title={t("settings.postProcessing.prompts.selectedPrompt.title")}
        description={t("settings.postProcessing.prompts.selectedPrompt.description")}
        grouped
        layout="stacked"
      >
        <div className="flex flex-col gap-3">
          <div className="flex items-center gap-2">
            <Dropdown
              label={t("settings.postProcessing.prompts.selectedPrompt.title")}
              className="flex-1"
              options={prompts.map((p) => ({ value: p.id, label: p.name }))}
              selectedValue={selectedId}
              placeholder={t(prompts.length ? "settings.postProcessing.prompts.selectPrompt" : "settings.postProcessing.prompts.noPrompts")}
              disabled={s.isUpdating("post_process_selected_prompt_id") || creating}
              onSelect={(id) => {
                setCreating(false);
                void s.updateSetting("post_process_selected_prompt_id", id);
              }}
            />
            <Button
              disabled={creating}
              onClick={() => {
                setCreating(true);
                setName("");
                setText("");
              }}
            >
              {t("settings.postProcessing.prompts.createNew")}
            </Button>
          </div>
          {creating ? (
            <>
              {fields}
              <div className="flex gap-2">
                <Button
                  disabled={!filled}
                  onClick={async () => {
                    const reply = await run("add_post_process_prompt", { name: name.trim(), prompt: text.trim() }, "Failed to create prompt:");
                    if (!reply || reply.status !== "ok") return;
                    await s.updateSetting("post_process_selected_prompt_id", (reply.data as LLMPrompt).id);
                    setCreating(false);
                  }}
                >
                  {t("settings.postProcessing.prompts.createPrompt")}
                </Button>
                <Button variant="secondary" onClick={() => setCreating(false)}>
                  {t("settings.postProcessing.prompts.cancel")}
                </Button>
              </div>
            </>
          ) : selected ? (
            <>
              {fields}
              <div className="flex gap-2">
                <Button
                  disabled={!filled || !changed}
                  onClick={() => void run("update_post_process_prompt", { id: selected.id, name: name.trim(), prompt: text.trim() }, "Failed to update prompt:")}
                >
                  {t("settings.postProcessing.prompts.updatePrompt")}
                </Button>
                <Button
                  variant="secondary"
                  disabled={prompts.length <= 1}
                  onClick={async () => {
                    await run("delete_post_process_prompt", { id: selected.id }, "Failed to delete prompt:");
                    setCreating(false);
                  }}
                >
                  {t("settings.postProcessing.prompts.deletePrompt")}
                </Button>
              </div>
            </>
          ) : (
            <p className="rounded-md bg-mid-gray/10 px-3 py-2 text-sm text-mid-gray">
              {t(prompts.length ? "settings.postProcessing.prompts.selectToEdit" : "settings.postProcessing.prompts.createFirst")}
            </p>
          )}
        </div>
      </SettingContainer>
    </SettingsGroup>
  );
}

export function PostProcessingSettings() {
  const { t } = useTranslation();
  return (
    <SectionPage titleKey="sidebar.postProcessing">
      <SettingsGroup title={t("settings.postProcessing.hotkey.title")}>
        <ShortcutInput shortcutId="transcribe_with_post_process" grouped />
      </SettingsGroup>
      <PostProcessingSettingsApi />
      <PostProcessingSettingsPrompts />
    </SectionPage>
  );
}
