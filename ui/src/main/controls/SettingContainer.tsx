import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "react-i18next";
import { Info } from "lucide-react";
import { placeTooltip, TOOLTIP_WIDTH, type Placement } from "./placement";

export type DescriptionMode = "tooltip" | "inline";

export function InfoTooltip({ text, position = "top" }: { text: string; position?: "top" | "bottom" }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [placement, setPlacement] = useState<Placement | null>(null);
  const icon = useRef<HTMLSpanElement>(null);
  const tip = useRef<HTMLDivElement>(null);

  const place = useCallback(() => {
    if (!icon.current) return;
    const r = icon.current.getBoundingClientRect();
    setPlacement(
      placeTooltip(r, position, { width: window.innerWidth, height: window.innerHeight }, tip.current?.offsetHeight),
    );
  }, [position]);

  useLayoutEffect(() => {
    if (!open) {
      setPlacement(null);
      return;
    }
    place();
    window.addEventListener("scroll", place, true);
    window.addEventListener("resize", place);
    const outside = (e: MouseEvent) => {
      if (!icon.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => {
      window.removeEventListener("scroll", place, true);
      window.removeEventListener("resize", place);
      document.removeEventListener("mousedown", outside);
    };
  }, [open, place]);

  return (
    <>
      <span
        ref={icon}
        role="button"
        tabIndex={0}
        aria-label={t("a11y.moreInformation")}
        aria-expanded={open}
        className="inline-flex cursor-help text-mid-gray hover:text-logo-primary"
        onPointerEnter={() => setOpen(true)}
        onPointerLeave={() => setOpen(false)}
        onClick={() => setOpen((o) => !o)}
        onKeyDown={(e) => {
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            setOpen((o) => !o);
          }
        }}
      >
        <Info size={14} aria-hidden="true" />
      </span>
      {open &&
        createPortal(
          <div
            ref={tip}
            role="tooltip"
            data-side={placement?.side}
            className="fixed z-50 rounded-lg border border-mid-gray/20 bg-background px-3 py-2 text-xs text-text shadow-lg"
            style={{
              width: TOOLTIP_WIDTH,
              top: placement?.top ?? 0,
              left: placement?.left ?? 0,
              opacity: placement ? 1 : 0,
            }}
          >
            {text}
            <span
              aria-hidden="true"
              className="absolute h-2 w-2 rotate-45 border-mid-gray/20 bg-background"
              style={{
                left: (placement?.arrowLeft ?? 100) - 4,
                ...(placement?.side === "bottom" ? { top: -4 } : { bottom: -4 }),
              }}
            />
          </div>,
          document.body,
        )}
    </>
  );
}

export interface SettingContainerProps {
  title: string;
  description?: string;
  children?: ReactNode;
  descriptionMode?: DescriptionMode;
  grouped?: boolean;
  layout?: "horizontal" | "stacked";
  disabled?: boolean;
  tooltipPosition?: "top" | "bottom";
  /** The control takes the room the title leaves (a wide text field) instead of squeezing the title. */
  fillControl?: boolean;
  /** What is wrong with the setting now, shown under its title. */
  notice?: ReactNode;
}

export function SettingContainer({
  title,
  description,
  children,
  descriptionMode = "tooltip",
  grouped = false,
  layout = "horizontal",
  disabled = false,
  tooltipPosition = "top",
  fillControl = false,
  notice,
}: SettingContainerProps) {
  const frame = grouped ? "px-4 py-2" : "rounded-lg border border-mid-gray/20 px-4 py-2";
  const heading = (
    <div className={`${layout === "horizontal" ? "max-w-2/3" : ""} ${fillControl ? "shrink-0" : ""} ${disabled ? "opacity-50" : ""}`}>
      <div className="flex items-center gap-2">
        <h3 className="text-sm font-medium">{title}</h3>
        {description && descriptionMode === "tooltip" && <InfoTooltip text={description} position={tooltipPosition} />}
      </div>
      {description && descriptionMode === "inline" && <p className="text-xs text-mid-gray">{description}</p>}
      {notice}
    </div>
  );
  if (layout === "stacked")
    return (
      <div className={`${frame} hover:bg-mid-gray/5`}>
        {heading}
        <div className="mt-2 w-full">{children}</div>
      </div>
    );
  return (
    <div className={`${frame} flex min-h-12 items-center justify-between gap-4 hover:bg-mid-gray/5`}>
      {heading}
      <div className={`flex items-center gap-2 ${fillControl ? "min-w-0 flex-1 justify-end" : ""}`}>{children}</div>
    </div>
  );
}

export function useEscape(active: boolean, handler: () => void) {
  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") handler();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [active, handler]);
}
