import { useEffect, useId, useLayoutEffect, useRef, useState, type ButtonHTMLAttributes, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "react-i18next";
import { AlertCircle, AlertTriangle, CheckCircle2, ChevronDown, Info, Loader2, RotateCcw } from "lucide-react";
import { SettingContainer, type DescriptionMode } from "./SettingContainer";

export interface DropdownOption {
  value: string;
  label: string;
  disabled?: boolean;
}

// A button that shows a value is named by its row and by that value (the button carries
// aria-labelledby, the value's element valueId, and rowName goes beside it): the words seen on it
// are the words that reach it, and a screen reader reads the value too.
export function useRowValueName(label: string | undefined) {
  const nameId = useId();
  const valueId = useId();
  return {
    labelledBy: label ? `${nameId} ${valueId}` : undefined,
    valueId,
    rowName: label ? (
      <span id={nameId} hidden>
        {label}
      </span>
    ) : null,
  };
}

export function Dropdown({
  options,
  selectedValue,
  onSelect,
  placeholder = "Select an option...",
  disabled = false,
  onRefresh,
  className = "",
  label,
}: {
  options: DropdownOption[];
  selectedValue: string | null | undefined;
  onSelect: (value: string) => void;
  placeholder?: string;
  disabled?: boolean;
  onRefresh?: () => void;
  className?: string;
  label?: string;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [rect, setRect] = useState<{ top: number; left: number; width: number } | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const listId = useId();
  const name = useRowValueName(label);
  const selected = options.find((o) => o.value === selectedValue);

  const toggle = () => {
    if (disabled) return;
    if (open) {
      setOpen(false);
      return;
    }
    const r = button.current!.getBoundingClientRect();
    setRect({ top: r.bottom + 4, left: r.left, width: r.width });
    setOpen(true);
    onRefresh?.();
  };

  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      const target = e.target as Node;
      if (!button.current?.contains(target) && !list.current?.contains(target)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);

  useLayoutEffect(() => {
    if (open) (list.current?.querySelector('[aria-selected="true"]') ?? list.current?.querySelector("li"))?.
      closest("li")?.focus();
  }, [open]);

  const choose = (o: DropdownOption) => {
    if (o.disabled) return;
    onSelect(o.value);
    setOpen(false);
    button.current?.focus();
  };

  const onListKey = (e: React.KeyboardEvent<HTMLUListElement>) => {
    const items = Array.from(list.current?.querySelectorAll<HTMLLIElement>("li[role=option]") ?? []);
    const at = items.indexOf(document.activeElement as HTMLLIElement);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const next = items[Math.min(items.length - 1, Math.max(0, at + (e.key === "ArrowDown" ? 1 : -1)))];
      next?.focus();
    } else if (e.key === "Escape") {
      e.preventDefault();
      setOpen(false);
      button.current?.focus();
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      const o = options[at];
      if (o) choose(o);
    }
  };

  return (
    <div className={`relative ${className}`}>
      <button
        ref={button}
        type="button"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-labelledby={name.labelledBy}
        disabled={disabled}
        onClick={toggle}
        className="flex min-w-[200px] items-center justify-between gap-2 rounded-md border border-mid-gray/30 bg-background px-3 py-1.5 text-sm disabled:opacity-50"
      >
        <span id={name.valueId} className="clip-room truncate" title={selected?.label}>
          <bdi>{selected ? selected.label : placeholder}</bdi>
        </span>
        <ChevronDown size={14} aria-hidden="true" className={`transition-transform ${open ? "rotate-180" : ""}`} />
      </button>
      {name.rowName}
      {open &&
        rect &&
        createPortal(
          <ul
            ref={list}
            id={listId}
            role="listbox"
            aria-label={label}
            onKeyDown={onListKey}
            className="fixed z-50 max-h-60 overflow-y-auto rounded-md border border-mid-gray/30 bg-background py-1 text-sm shadow-lg"
            style={{ top: rect.top, left: rect.left, width: rect.width }}
          >
            {options.length === 0 && <li className="px-3 py-1.5 text-mid-gray">{t("common.noOptionsFound")}</li>}
            {options.map((o) => (
              <li
                key={o.value}
                role="option"
                tabIndex={-1}
                aria-selected={o.value === selectedValue}
                aria-disabled={o.disabled || undefined}
                onClick={() => choose(o)}
                className={`cursor-pointer px-3 py-1.5 outline-none focus:bg-logo-primary/15 ${
                  o.value === selectedValue ? "bg-logo-primary/20" : "hover:bg-mid-gray/10"
                } ${o.disabled ? "cursor-not-allowed opacity-50" : ""}`}
              >
                <bdi>{o.label}</bdi>
              </li>
            ))}
          </ul>,
          document.body,
        )}
    </div>
  );
}

export function Spinner({ size = 14, label }: { size?: number; label?: string }) {
  return (
    <Loader2
      size={size}
      className="animate-spin"
      role={label ? "status" : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
    />
  );
}

export function ToggleSwitch({
  checked,
  onChange,
  disabled = false,
  isUpdating = false,
  label,
  description,
  descriptionMode = "tooltip",
  grouped = false,
  tooltipPosition = "top",
}: {
  checked: boolean;
  onChange: (next: boolean) => void;
  disabled?: boolean;
  isUpdating?: boolean;
  label: string;
  description?: string;
  descriptionMode?: DescriptionMode;
  grouped?: boolean;
  tooltipPosition?: "top" | "bottom";
}) {
  const blocked = disabled || isUpdating;
  return (
    <SettingContainer
      title={label}
      description={description}
      descriptionMode={descriptionMode}
      grouped={grouped}
      disabled={disabled}
      tooltipPosition={tooltipPosition}
    >
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-label={label}
        aria-busy={isUpdating || undefined}
        disabled={blocked}
        onClick={() => !blocked && onChange(!checked)}
        className={`relative h-6 w-11 rounded-full transition-colors disabled:cursor-not-allowed ${
          checked ? "bg-background-ui" : "bg-mid-gray/30"
        } ${disabled ? "opacity-50" : ""}`}
      >
        <span
          className="absolute top-0.5 h-5 w-5 rounded-full bg-white shadow transition-all"
          style={{ insetInlineStart: checked ? 22 : 2, transitionTimingFunction: "cubic-bezier(.34,1.56,.64,1)" }}
        />
        {isUpdating && (
          <span className="absolute inset-0 flex items-center justify-center text-white">
            <Spinner size={12} />
          </span>
        )}
      </button>
    </SettingContainer>
  );
}

export function sliderFill(value: number, min: number, max: number): number {
  return max === min ? 0 : ((value - min) / (max - min)) * 100;
}

export function Slider({
  value,
  onChange,
  min,
  max,
  step = 0.01,
  disabled = false,
  label,
  description,
  descriptionMode = "tooltip",
  grouped = false,
  showValue = true,
  formatValue = (v: number) => v.toFixed(2),
  onReset,
  isResetting = false,
}: {
  value: number;
  onChange: (v: number) => void;
  min: number;
  max: number;
  step?: number;
  disabled?: boolean;
  label: string;
  description?: string;
  descriptionMode?: DescriptionMode;
  grouped?: boolean;
  showValue?: boolean;
  formatValue?: (v: number) => string;
  onReset?: () => void;
  isResetting?: boolean;
}) {
  const fill = sliderFill(value, min, max);
  return (
    <SettingContainer title={label} description={description} descriptionMode={descriptionMode} grouped={grouped} disabled={disabled}>
      <input
        type="range"
        aria-label={label}
        min={min}
        max={max}
        step={step}
        value={value}
        disabled={disabled}
        onChange={(e) => onChange(Number(e.target.value))}
        className="range-fill h-2 w-40 cursor-pointer appearance-none rounded-full disabled:opacity-50"
        style={{ "--fill": `${fill}%` } as React.CSSProperties}
      />
      {/* A value with its unit ("60 ms") reads left to right in every page. */}
      {showValue && <span dir="ltr" className="min-w-12 text-end text-sm tabular-nums">{formatValue(value)}</span>}
      {onReset && <ResetButton onClick={onReset} disabled={disabled || isResetting} />}
    </SettingContainer>
  );
}

export function TextInput({ variant = "default", className = "", ...rest }: React.InputHTMLAttributes<HTMLInputElement> & { variant?: "default" | "compact" }) {
  return (
    <input
      {...rest}
      className={`rounded-md border border-mid-gray/30 bg-background ${variant === "compact" ? "px-2 py-1" : "px-3 py-1.5"} text-sm disabled:opacity-50 ${className}`}
    />
  );
}

export function TextArea({ variant = "default", className = "", ...rest }: React.TextareaHTMLAttributes<HTMLTextAreaElement> & { variant?: "default" | "compact" }) {
  return (
    <textarea
      {...rest}
      className={`resize-y rounded-md border border-mid-gray/30 bg-background px-3 py-1.5 text-sm disabled:opacity-50 ${variant === "compact" ? "min-h-20" : "min-h-[100px]"} ${className}`}
    />
  );
}

const VARIANTS = {
  primary: "bg-gradient-primary text-white",
  "primary-soft": "bg-logo-primary/15 text-logo-primary",
  secondary: "border border-mid-gray/30 bg-mid-gray/10",
  warning: "bg-brand-warning/20 text-warning",
  danger: "bg-brand-error text-white",
  "danger-ghost": "text-brand-error hover:bg-brand-error/10",
  ghost: "hover:bg-mid-gray/10",
};
const SIZES = { sm: "px-2 py-1 text-xs", md: "px-3 py-1.5 text-sm", lg: "px-4 py-2 text-base" };

export function Button({
  variant = "primary",
  size = "md",
  className = "",
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: keyof typeof VARIANTS; size?: keyof typeof SIZES }) {
  return (
    <button
      type="button"
      {...rest}
      className={`rounded-md font-medium transition active:scale-[0.97] disabled:pointer-events-none disabled:opacity-50 ${VARIANTS[variant]} ${SIZES[size]} ${className}`}
    />
  );
}

export function ResetButton({ onClick, disabled = false, label }: { onClick: () => void; disabled?: boolean; label?: string }) {
  const { t } = useTranslation();
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={disabled}
      aria-label={label ?? t("a11y.resetSetting")}
      className="rounded-md p-1 text-mid-gray hover:bg-mid-gray/10 hover:text-text disabled:opacity-40"
    >
      <RotateCcw size={14} aria-hidden="true" />
    </button>
  );
}

export function PathRow({ path, onOpen }: { path: string; onOpen: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="flex items-center gap-2">
      <code dir="ltr" className="flex-1 select-text break-all rounded-md bg-mid-gray/10 px-2 py-1 font-mono text-xs">{path}</code>
      <Button variant="secondary" size="sm" onClick={onOpen} disabled={!path}>
        {t("common.open")}
      </Button>
    </div>
  );
}

const ALERTS = {
  error: { icon: AlertCircle, tint: "border-brand-error/30 bg-brand-error/10" },
  warning: { icon: AlertTriangle, tint: "border-brand-warning/30 bg-brand-warning/10" },
  info: { icon: Info, tint: "border-logo-primary/30 bg-logo-primary/10" },
  success: { icon: CheckCircle2, tint: "border-brand-success/30 bg-brand-success/10" },
};

export function AlertBox({ variant, flat = false, children }: { variant: keyof typeof ALERTS; flat?: boolean; children: ReactNode }) {
  const { icon: Icon, tint } = ALERTS[variant];
  return (
    <div role={variant === "error" ? "alert" : "status"} className={`flex items-start gap-2 border px-3 py-2 text-sm ${tint} ${flat ? "" : "rounded-lg"}`}>
      <Icon size={16} aria-hidden="true" className="mt-0.5 shrink-0" />
      <div>{children}</div>
    </div>
  );
}
