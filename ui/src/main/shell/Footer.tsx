import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { brandConfig } from "../../shared/brand";
import { invoke } from "../../shared/shell";
import { UpdateControl } from "../updates/UpdateControl";
import { ModelSelector } from "./ModelSelector";

export function Footer() {
  const { t } = useTranslation();
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    invoke<string>("plugin:app|version").then(
      (v) => live && setVersion(v),
      (error) => {
        console.error("Failed to read the application version:", error);
        // The build knows its own version; an outdated literal would mislead.
        if (live) setVersion(brandConfig.app.version);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <footer aria-label={t("a11y.footer")} className="w-full border-t border-mid-gray/20 pt-[11.25px]">
      <div className="flex items-center justify-between px-[15px] pb-[11.25px] text-xs text-mid-gray">
        <ModelSelector />
        <div className="flex items-center gap-2">
          <UpdateControl />
          <span aria-hidden="true">•</span>
          <span>{version !== null ? `v${version}` : ""}</span>
        </div>
      </div>
    </footer>
  );
}
