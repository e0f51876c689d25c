import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { callWrapped } from "../../shared/bindings";
import { brandConfig } from "../../shared/brand";
import { i18n, resolveSupportedLanguage, supportedLanguages } from "../../shared/i18n";
import { invoke } from "../../shared/shell";
import { applyTheme } from "../../shared/theme";
import { Button, Dropdown, PathRow, ToggleSwitch } from "../controls/inputs";
import { SettingContainer } from "../controls/SettingContainer";
import { SettingsGroup } from "../controls/SettingsGroup";
import { useSettings } from "../stores/settingsStore";
import { useAppVersion } from "../shell/appVersion";
import { SectionPage } from "./SectionPage";

const appName = brandConfig.app.name;

const errorText = (error: unknown, fallback: string) =>
  (typeof error === "string" && error) || (error instanceof Error && error.message) || fallback;

// One folder row: its path asked once when built, an error in place of the row when it fails.
function useFolder(command: string, fallback: string) {
  const [state, setState] = useState<{ loading: boolean; path: string; error: string | null }>({ loading: true, path: "", error: null });
  useEffect(() => {
    let live = true;
    callWrapped<string>(command).then(
      (r) => live && setState(r.status === "ok" ? { loading: false, path: r.data, error: null } : { loading: false, path: "", error: errorText(r.error, fallback) }),
      (e) => live && setState({ loading: false, path: "", error: errorText(e, fallback) }),
    );
    return () => {
      live = false;
    };
  }, [command, fallback]);
  return state;
}

const openFolder = (command: string) => () =>
  void callWrapped(command).then(
    (r) => r.status === "error" && console.error(`Failed to run ${command}:`, r.error),
    (e) => console.error(`Failed to run ${command}:`, e),
  );

function AppDataDirectory() {
  const { t } = useTranslation();
  const { loading, path, error } = useFolder("get_app_dir_path", "Failed to load app directory");
  if (loading)
    return (
      <div className="flex animate-pulse flex-col gap-2 px-4 py-3" aria-busy="true">
        <div className="h-3 w-1/3 rounded bg-mid-gray/20" />
        <div className="h-3 w-2/3 rounded bg-mid-gray/20" />
      </div>
    );
  if (error) return <div className="m-2 rounded-md border border-brand-error/30 bg-brand-error/10 px-3 py-2 text-sm text-brand-error">{t("errors.loadDirectory", { error })}</div>;
  return (
    <SettingContainer title={t("settings.about.appDataDirectory.title")} description={t("settings.about.appDataDirectory.description", { appName })} grouped layout="stacked">
      <PathRow path={path} onOpen={openFolder("open_app_data_dir")} />
    </SettingContainer>
  );
}

function LogDirectory() {
  const { t } = useTranslation();
  const { loading, path, error } = useFolder("get_log_dir_path", "Failed to load log directory");
  return (
    <SettingContainer title={t("settings.debug.logDirectory.title")} description={t("settings.debug.logDirectory.description")} grouped layout="stacked">
      {loading ? (
        <div className="h-3 w-2/3 animate-pulse rounded bg-mid-gray/20" aria-busy="true" />
      ) : error ? (
        <div className="rounded-md border border-brand-error/30 bg-brand-error/10 px-2 py-1 text-xs text-brand-error">{t("errors.loadDirectory", { error })}</div>
      ) : (
        <PathRow path={path} onOpen={openFolder("open_log_dir")} />
      )}
    </SettingContainer>
  );
}

const openPage = (url: string) => () => invoke("plugin:opener|open_url", { url }).catch((e) => console.error("Failed to open the page:", e));

export function AboutSettings() {
  const { t } = useTranslation();
  const { getSetting, updateSetting, isUpdating } = useSettings();
  const version = useAppVersion();
  const language = resolveSupportedLanguage(getSetting("app_language")) ?? i18n.language;
  return (
    <SectionPage titleKey="settings.about.title">
      <SettingsGroup title={t("settings.about.title")}>
        <SettingContainer title={t("appLanguage.title")} description={t("appLanguage.description", { appName })} grouped>
          <Dropdown
            label={t("appLanguage.title")}
            options={supportedLanguages.map((l) => ({ value: l.code, label: `${l.nativeName} (${l.name})` }))}
            selectedValue={language}
            disabled={isUpdating("app_language")}
            onSelect={(code) => {
              void i18n.changeLanguage(code);
              void updateSetting("app_language", code);
            }}
          />
        </SettingContainer>
        <SettingContainer title={t("theme.title")} description={t("theme.description", { appName })} grouped>
          <Dropdown
            label={t("theme.title")}
            options={["system", "light", "dark"].map((v) => ({ value: v, label: t(`theme.options.${v}`) }))}
            selectedValue={getSetting("theme") ?? "system"}
            disabled={isUpdating("theme")}
            onSelect={(theme) => {
              applyTheme(theme);
              void updateSetting("theme", theme as never);
            }}
          />
        </SettingContainer>
        <SettingContainer title={t("settings.about.version.title")} description={t("settings.about.version.description", { appName })} grouped>
          <span className="font-mono text-sm" data-testid="about-version">
            {version ? `v${version}` : ""}
          </span>
        </SettingContainer>
        <ToggleSwitch
          grouped
          label={t("settings.about.whatsNewUpdates.label")}
          description={t("settings.about.whatsNewUpdates.description", { appName })}
          checked={getSetting("show_whats_new_on_update") ?? true}
          isUpdating={isUpdating("show_whats_new_on_update")}
          onChange={(v) => void updateSetting("show_whats_new_on_update", v)}
        />
        <SettingContainer title={t("settings.about.supportDevelopment.title")} description={t("settings.about.supportDevelopment.description", { appName })} grouped>
          <Button onClick={openPage(brandConfig.urls.donate)}>{t("settings.about.supportDevelopment.button")}</Button>
        </SettingContainer>
        <SettingContainer title={t("settings.about.sourceCode.title")} description={t("settings.about.sourceCode.description")} grouped>
          <Button variant="secondary" onClick={openPage(brandConfig.urls.repo)}>
            {t("settings.about.sourceCode.button")}
          </Button>
        </SettingContainer>
        <AppDataDirectory />
        <LogDirectory />
      </SettingsGroup>
      <SettingsGroup title={t("settings.about.acknowledgments.title")}>
        <SettingContainer title={t("settings.about.acknowledgments.ggml.title")} description={t("settings.about.acknowledgments.ggml.description")} grouped layout="stacked">
          <p className="text-sm text-mid-gray">{t("settings.about.acknowledgments.ggml.details", { appName })}</p>
        </SettingContainer>
        <SettingContainer
          title={t("settings.about.acknowledgments.attribution.title", { defaultValue: "Open Source Attribution" })}
          description={t("settings.about.acknowledgments.attribution.description", { defaultValue: "Credits and licenses" })}
          grouped
          layout="stacked"
        >
          {/* English in every language: in a right-to-left page the full stop stays at the sentence's end. */}
          <p className="text-sm" lang="en" dir="ltr">{brandConfig.legal.attribution}</p>
          <p className="text-xs text-mid-gray" lang="en" dir="ltr">{brandConfig.legal.ownership}</p>
        </SettingContainer>
      </SettingsGroup>
    </SectionPage>
  );
}
