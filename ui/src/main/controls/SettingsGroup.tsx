import { Children, useId, useState, type ReactNode } from "react";
import { ChevronDown } from "lucide-react";

export function SettingsGroup({
  title,
  description,
  children,
  initiallyCollapsed = false,
}: {
  title?: string;
  description?: string;
  children: ReactNode;
  initiallyCollapsed?: boolean;
}) {
  const [collapsed, setCollapsed] = useState(title ? initiallyCollapsed : false);
  const contentId = useId();
  const rows = (
    <div className="divide-y divide-mid-gray/20 rounded-lg border border-mid-gray/20">
      {Children.map(children, (c) => c)}
    </div>
  );
  if (!title) return <section className="mx-auto w-full max-w-3xl">{rows}</section>;
  return (
    <section className="mx-auto w-full max-w-3xl">
      <button
        type="button"
        aria-expanded={!collapsed}
        aria-controls={contentId}
        onClick={() => setCollapsed((c) => !c)}
        className="mb-1 flex w-full items-center gap-1 px-1 text-start"
      >
        <ChevronDown size={14} aria-hidden="true" className={`transition-transform ${collapsed ? "-rotate-90" : ""}`} />
        <h2 className="text-xs font-medium uppercase tracking-wide text-mid-gray">{title}</h2>
      </button>
      {description && <p className="mb-2 px-1 text-xs text-mid-gray">{description}</p>}
      <div id={contentId} className="collapsible-content" data-collapsed={collapsed}>
        <div inert={collapsed || undefined}>{rows}</div>
      </div>
    </section>
  );
}
