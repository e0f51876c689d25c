import type { AppSettings } from "../../shared/types";
import { ToggleSwitch } from "../controls/inputs";
import { useSettings } from "../stores/settingsStore";

// A switch row over one stored flag, written through the settings store.
export function SettingSwitch({ setting, label, description, fallback = false, position = "top" }: {
  setting: keyof AppSettings;
  label: string;
  description: string;
  fallback?: boolean;
  position?: "top" | "bottom";
}) {
  const { getSetting, updateSetting, isUpdating } = useSettings();
  return (
    <ToggleSwitch
      grouped
      label={label}
      description={description}
      tooltipPosition={position}
      checked={(getSetting(setting) as boolean | undefined) ?? fallback}
      isUpdating={isUpdating(setting)}
      onChange={(v) => void updateSetting(setting, v as never)}
    />
  );
}
