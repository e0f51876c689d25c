import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";

// Runs onOutside for a mouse press that lands outside every given element while active.
export function useMouseDownOutside(active: boolean, inside: RefObject<HTMLElement | null>[], onOutside: () => void) {
  const latest = useRef(onOutside);
  latest.current = onOutside;
  useEffect(() => {
    if (!active) return;
    const press = (e: MouseEvent) => {
      if (!inside.some((r) => r.current?.contains(e.target as Node))) latest.current();
    };
    document.addEventListener("mousedown", press);
    return () => document.removeEventListener("mousedown", press);
    // The refs are stable objects; only the active flag starts and stops the watch.
  }, [active]);
}

// A search field that takes the focus, over a list of rows: Enter picks the first row that matches
// the search (a pinned row, shown first, matches only the empty search), Escape closes.
export function SearchList<V extends string | null>({
  search,
  onSearch,
  rows,
  pinned,
  selected,
  onChoose,
  onClose,
  placeholder,
  listLabel,
  emptyText,
  listClassName = "max-h-48",
}: {
  search: string;
  onSearch: (text: string) => void;
  rows: readonly (readonly [V, string])[];
  pinned?: readonly [V, string];
  selected: V;
  onChoose: (value: V) => void;
  onClose: () => void;
  placeholder: string;
  listLabel: string;
  emptyText?: string;
  listClassName?: string;
}) {
  const field = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => field.current?.focus(), []);
  return (
    <>
      <input
        ref={field}
        value={search}
        aria-label={placeholder}
        placeholder={placeholder}
        onChange={(e) => onSearch(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            const first = search === "" && pinned ? pinned : rows[0];
            if (first) onChoose(first[0]);
          } else if (e.key === "Escape") {
            e.preventDefault();
            onClose();
          }
        }}
        className="m-1 rounded border border-mid-gray/30 bg-background px-2 py-1 text-sm"
      />
      <ul role="listbox" aria-label={listLabel} className={`${listClassName} overflow-y-auto py-1 text-sm`}>
        {(pinned ? [pinned, ...rows] : rows).map(([value, label]) => (
          <li
            key={value ?? ""}
            role="option"
            aria-selected={value === selected}
            onClick={() => onChoose(value)}
            className={`cursor-pointer px-3 py-1.5 ${value === selected ? "bg-logo-primary/20" : "hover:bg-mid-gray/10"}`}
          >
            <bdi>{label}</bdi>
          </li>
        ))}
        {emptyText && <li className="px-3 py-1.5 text-mid-gray">{emptyText}</li>}
      </ul>
    </>
  );
}
