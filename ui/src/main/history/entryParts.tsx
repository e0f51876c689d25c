import { useEffect, useRef, useState, type ReactNode } from "react";
import { Check, Copy } from "lucide-react";

const COPIED_MS = 2000;

// Building a formatter costs far more than formatting (pattern matching in ICU): one per
// language and form, kept for the page's life.
const formatters = new Map<string, Intl.DateTimeFormat | null>();
function formatterFor(language: string, withTime: boolean): Intl.DateTimeFormat | null {
  const key = `${withTime ? "t" : "d"}:${language}`;
  let formatter = formatters.get(key);
  if (formatter === undefined) {
    try {
      formatter = new Intl.DateTimeFormat(language, {
        year: "numeric",
        month: "long",
        day: "numeric",
        ...(withTime ? { hour: "2-digit", minute: "2-digit" } : {}),
      });
    } catch {
      formatter = null;
    }
    formatters.set(key, formatter);
  }
  return formatter;
}

// A stored timestamp in seconds as the interface language writes it; the raw text when it is not a date.
export function formatStamp(timestamp: unknown, language: string, withTime = true): string {
  const raw = String(timestamp);
  const date = new Date(Number(timestamp) * 1000);
  if (raw.trim() === "" || Number.isNaN(date.getTime())) return raw;
  const formatter = formatterFor(language, withTime);
  if (!formatter) return raw;
  try {
    return formatter.format(date);
  } catch {
    return raw;
  }
}

export function IconButton({ label, onClick, disabled, children, pressed }: { label: string; onClick: () => void; disabled?: boolean; children: ReactNode; pressed?: boolean }) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      aria-pressed={pressed}
      disabled={disabled}
      onClick={onClick}
      className="rounded-md p-1.5 text-mid-gray hover:bg-mid-gray/10 hover:text-text disabled:pointer-events-none disabled:opacity-40"
    >
      {children}
    </button>
  );
}

// The copy button: the check mark shows for two seconds from the moment of the click.
export function CopyButton({ text, label, disabled }: { text: string; label: string; disabled?: boolean }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <IconButton
      label={label}
      disabled={disabled}
      onClick={() => {
        navigator.clipboard.writeText(text).catch((error) => console.error("Failed to copy to clipboard:", error));
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      }}
    >
      {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
    </IconButton>
  );
}
