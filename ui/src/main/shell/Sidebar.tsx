import { useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useSettingsStore } from "../stores/settingsStore";
import { RecordingDot } from "./recordingMark";
import { SECTIONS, type SectionId } from "./sections";
import { TextLogo } from "./TextLogo";

export function Sidebar({
  active,
  onChange,
}: {
  active: SectionId;
  onChange: (id: SectionId) => void;
}) {
  const { t } = useTranslation();
  const settings = useSettingsStore((s) => s.settings);
  const visible = SECTIONS.filter((s) => s.shown(settings));
  const column = useRef<HTMLUListElement>(null);
  const [highlight, setHighlight] = useState({ top: 0, height: 0 });

  useLayoutEffect(() => {
    const el = column.current;
    if (!el) return;
    let frame = 0;
    const measure = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        const item = el.querySelector<HTMLElement>(`[data-section="${active}"]`);
        if (item) setHighlight({ top: item.offsetTop, height: item.offsetHeight });
      });
    };
    measure();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(el);
    return () => {
      cancelAnimationFrame(frame);
      observer?.disconnect();
    };
  }, [active, visible.length]);

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp" && e.key !== "Home" && e.key !== "End") return;
    const buttons = Array.from(column.current?.querySelectorAll<HTMLButtonElement>("button") ?? []);
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    e.preventDefault();
    const next =
      e.key === "Home" ? 0 : e.key === "End" ? buttons.length - 1 : (at + (e.key === "ArrowDown" ? 1 : -1) + buttons.length) % buttons.length;
    buttons[next]?.focus();
  };

  return (
    <nav aria-label={t("a11y.sidebar")} className="glass flex w-min min-w-[10rem] max-w-[13rem] shrink-0 flex-col border-e border-mid-gray/20 px-2 py-3">
      <div className="flex items-center justify-center gap-2">
        <TextLogo width={120} />
        <RecordingDot />
      </div>
      <div className="bg-gradient-primary-horizontal mx-auto mt-2 h-[1.875px] w-4/5 opacity-60" />
      <ul ref={column} onKeyDown={onKeyDown} className="relative mt-3 flex flex-col gap-1 border-t border-mid-gray/20 pt-3">
        {highlight.height > 0 && (
          <li
            aria-hidden="true"
            className="absolute inset-x-0 rounded-lg border-s-2 border-brand-primary bg-brand-primary/15 transition-all duration-300 ease-out"
            style={{ top: highlight.top, height: highlight.height }}
          />
        )}
        {visible.map(({ id, labelKey, icon: Icon }) => {
          const label = t(labelKey);
          const current = id === active;
          return (
            <li key={id} data-section={id} className="relative">
              <button
                type="button"
                aria-current={current ? "page" : undefined}
                onClick={() => onChange(id)}
                className={`flex w-full items-center gap-2 rounded-lg p-[7.5px] text-start text-sm ${
                  current ? "" : "opacity-85 hover:bg-mid-gray/10"
                }`}
              >
                {/* The column is as wide as its longest word, and a label of several words wraps, so
                    each shows whole and needs no tooltip; the icon keeps its size beside it. */}
                <span className="flex shrink-0">
                  <Icon size={24} />
                </span>
                <span className="min-w-0 [overflow-wrap:break-word]">{label}</span>
              </button>
            </li>
          );
        })}
      </ul>
    </nav>
  );
}
