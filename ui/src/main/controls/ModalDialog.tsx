import { useEffect, useId, useRef, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { X } from "lucide-react";

const FOCUSABLE =
  'a[href], button:not([disabled]), textarea:not([disabled]), input:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function ModalDialog({
  open,
  onClose,
  title,
  description,
  children,
  footer,
  closeLabel = "Close",
  dismissible = true,
  closeOnBackdrop = true,
  showCloseButton = true,
  initialFocus,
  maxWidth = "32rem",
}: {
  open: boolean;
  onClose: () => void;
  title: string;
  description?: string;
  children?: ReactNode;
  footer?: ReactNode;
  closeLabel?: string;
  dismissible?: boolean;
  closeOnBackdrop?: boolean;
  showCloseButton?: boolean;
  initialFocus?: RefObject<HTMLElement | null> | "close";
  maxWidth?: string;
}) {
  const panel = useRef<HTMLDivElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  const descriptionId = useId();

  useEffect(() => {
    if (!open) return;
    const before = document.activeElement as HTMLElement | null;
    const overflow = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    (initialFocus === "close" ? closeButton.current : (initialFocus?.current ?? panel.current))?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        if (dismissible) onClose();
      } else if (e.key === "Tab" && panel.current) {
        const items = Array.from(panel.current.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => !el.hidden);
        if (items.length === 0) return;
        const first = items[0]!;
        const last = items[items.length - 1]!;
        if (e.shiftKey && document.activeElement === first) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && document.activeElement === last) {
          e.preventDefault();
          first.focus();
        }
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.body.style.overflow = overflow;
      before?.focus?.();
    };
  }, [open, dismissible, onClose, initialFocus]);

  if (!open) return null;
  return createPortal(
    <div
      className="dialog-backdrop fixed inset-0 z-40 flex items-center justify-center p-4"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && dismissible && closeOnBackdrop) onClose();
      }}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={description ? descriptionId : undefined}
        tabIndex={-1}
        // Without a footer the scrolling body would end at the panel's edge, its text fading into the border.
        className={`dialog-panel flex max-h-[calc(100vh-2rem)] w-full flex-col rounded-xl border border-mid-gray/20 shadow-2xl sm:max-h-[calc(100vh-3rem)] ${footer ? "" : "pb-4"}`}
        style={{ maxWidth }}
      >
        <div className="flex items-start justify-between gap-2 px-4 pt-4">
          <div>
            <h2 id={titleId} className="text-base font-semibold">
              {title}
            </h2>
            {description && (
              <p id={descriptionId} className="text-sm text-mid-gray">
                {description}
              </p>
            )}
          </div>
          {showCloseButton && (
            <button ref={closeButton} type="button" aria-label={closeLabel} onClick={onClose} className="rounded-md p-1 hover:bg-mid-gray/10">
              <X size={16} aria-hidden="true" />
            </button>
          )}
        </div>
        <div
          className="overflow-y-auto px-4 py-3"
          style={{ maskImage: "linear-gradient(to bottom, transparent, black 10px, black calc(100% - 20px), transparent)" }}
        >
          {children}
        </div>
        {footer && <div className="flex justify-end gap-2 px-4 pb-4">{footer}</div>}
      </div>
    </div>,
    document.body,
  );
}
