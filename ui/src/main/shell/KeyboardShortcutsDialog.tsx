import { useTranslation } from "react-i18next";
import { isApplePlatform } from "../../shared/platform";
import { ModalDialog } from "../controls/ModalDialog";

export function KeyboardShortcutsDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  // WebKitGTK reports a macOS user agent, so the shell's platform name decides.
  const modifier = isApplePlatform() ? "Cmd" : "Ctrl";
  const rows: [string, string[]][] = [
    ["shortcuts.toggleDebug", [modifier, "Shift", "D"]],
    ["shortcuts.showShortcuts", ["?"]],
  ];
  return (
    <ModalDialog open={open} onClose={onClose} title={t("shortcuts.title")} closeLabel={t("common.close")} maxWidth="24rem" initialFocus="close">
      <div>
        <h3 className="mb-2 text-xs font-medium uppercase text-mid-gray">{t("shortcuts.sections.app")}</h3>
        <ul className="flex flex-col gap-2">
          {rows.map(([key, keys]) => (
            <li key={key} className="flex items-center justify-between text-sm">
              <span>{t(key)}</span>
              {/* A key combination reads left to right in every language. */}
              <span dir="ltr" className="flex items-center gap-1">
                {keys.map((k, i) => (
                  <span key={k} className="flex items-center gap-1">
                    {i > 0 && <span aria-hidden="true">+</span>}
                    <kbd className="rounded border border-mid-gray/30 bg-mid-gray/10 px-1.5 font-mono text-xs">{k}</kbd>
                  </span>
                ))}
              </span>
            </li>
          ))}
        </ul>
      </div>
    </ModalDialog>
  );
}
