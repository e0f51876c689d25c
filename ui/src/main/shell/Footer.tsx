import { useTranslation } from "react-i18next";
import { useAppVersion } from "./appVersion";
import { UpdateControl } from "../updates/UpdateControl";
import { ModelSelector } from "./ModelSelector";

export function Footer() {
  const { t } = useTranslation();
  const version = useAppVersion();
  return (
    <footer aria-label={t("a11y.footer")} className="w-full border-t border-mid-gray/20 pt-[11.25px]">
      <div className="flex items-center justify-between px-[15px] pb-[11.25px] text-xs text-mid-gray">
        <ModelSelector />
        <div className="flex items-center gap-2">
          <UpdateControl />
          <span aria-hidden="true">•</span>
          <span>{version ? `v${version}` : ""}</span>
        </div>
      </div>
    </footer>
  );
}
