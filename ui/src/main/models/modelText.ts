// Names, sizes and tags of models as the cards show them.
import type { TFunction } from "i18next";
import type { ModelInfo } from "../../shared/types";

function translated(t: TFunction, key: string): string | null {
  const text = t(key, { defaultValue: "" });
  return text && text !== key ? text : null;
}

export function displayName(t: TFunction, model: ModelInfo): string {
  return translated(t, `onboarding.models.${model.id}.name`) ?? model.name;
}

export function displayDescription(t: TFunction, model: ModelInfo): string {
  if (model.is_custom) return t("onboarding.customModelDescription");
  return translated(t, `onboarding.models.${model.id}.description`) ?? model.description;
}

export function sizeText(sizeMb: number): string {
  if (!Number.isFinite(sizeMb) || sizeMb <= 0) return "Unknown size";
  const fmt = (n: number, digits: number) =>
    n.toLocaleString(undefined, { minimumFractionDigits: digits, maximumFractionDigits: digits });
  if (sizeMb >= 1024) {
    const gb = sizeMb / 1024;
    return fmt(gb, gb >= 10 ? 0 : 1) + " GB";
  }
  return fmt(sizeMb, sizeMb >= 100 ? 0 : 1) + " MB";
}

export function quantisationTag(filename: string): string | null {
  const m = /[._-]((?:IQ\d+_\w+?)|(?:Q\d+(?:_\w+?)?)|F16|BF16|F32)\.gguf$/i.exec(filename);
  return m ? m[1]!.toUpperCase() : null;
}
