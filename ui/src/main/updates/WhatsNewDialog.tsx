// Loaded with the dialog only: the Markdown renderer stays out of the window's first download.
import type { ComponentProps, ReactNode } from "react";
import { useTranslation } from "react-i18next";
import Markdown, { type Components } from "react-markdown";
import { brandConfig } from "../../shared/brand";
import { invoke } from "../../shared/shell";
import { ModalDialog } from "../controls/ModalDialog";
import type { ReleaseNote } from "./releaseNotes";

export const ALLOWED_ELEMENTS = ["a", "blockquote", "br", "code", "em", "h1", "h2", "h3", "hr", "img", "li", "ol", "p", "pre", "strong", "ul"];

export function safeImageSource(src: unknown): src is string {
  return typeof src === "string" && src.startsWith("/release-notes/") && !src.includes("\\") && !src.includes("..");
}

export function safeLink(href: unknown): href is string {
  if (typeof href !== "string") return false;
  try {
    return ["http:", "https:", "mailto:"].includes(new URL(href).protocol);
  } catch {
    return false;
  }
}

const heading = (size: string) => ({ children }: { children?: ReactNode }) => <h3 className={`font-semibold ${size}`}>{children}</h3>;

const components: Components = {
  h1: heading("text-base"),
  h2: heading("text-[15px]"),
  h3: heading("text-sm"),
  p: ({ children }) => <p className="text-sm leading-relaxed text-text/80">{children}</p>,
  ul: ({ children }) => <ul className="flex list-disc flex-col gap-[3.75px] ps-[18.75px] text-sm leading-relaxed text-text/80 marker:text-mid-gray">{children}</ul>,
  ol: ({ children }) => <ol className="flex list-decimal flex-col gap-[3.75px] ps-[18.75px] text-sm leading-relaxed text-text/80 marker:text-mid-gray">{children}</ol>,
  blockquote: ({ children }) => <blockquote className="border-s-2 border-logo-primary/50 ps-3 text-sm text-mid-gray">{children}</blockquote>,
  code: ({ className, children }: ComponentProps<"code">) =>
    className?.startsWith("language-") ? (
      <code className={`whitespace-pre font-mono text-xs ${className}`}>{children}</code>
    ) : (
      <code className="rounded bg-mid-gray/15 px-1 font-mono text-[0.85em]">{children}</code>
    ),
  pre: ({ children }) => <pre className="overflow-x-auto rounded-md bg-mid-gray/10 p-[11.25px]">{children}</pre>,
  img: ({ src, alt }) =>
    safeImageSource(src) ? <img src={src} alt={alt ?? ""} loading="lazy" decoding="async" className="mx-auto max-h-[18rem] max-w-full" /> : null,
  a: ({ href, children }) =>
    safeLink(href) ? (
      <a
        href={href}
        rel="noreferrer"
        className="text-logo-primary underline"
        onClick={(e) => {
          e.preventDefault();
          invoke("plugin:opener|open_url", { url: href }).catch((error) => console.error("Failed to open release note link:", error));
        }}
      >
        {children}
      </a>
    ) : (
      <>{children}</>
    ),
};

export function NoteBody({ markdown }: { markdown: string }) {
  return (
    // The notes are written in one language whatever the page's: their own direction, so an
    // English note in an Arabic page keeps its punctuation at the end of the line.
    <div dir="auto" className="flex flex-col gap-[11.25px]">
      <Markdown skipHtml allowedElements={ALLOWED_ELEMENTS} unwrapDisallowed={false} components={components}>
        {markdown}
      </Markdown>
    </div>
  );
}

export default function WhatsNewDialog({ note, open, onDismiss }: { note: ReleaseNote; open: boolean; onDismiss: () => void }) {
  const { t } = useTranslation();
  return (
    <ModalDialog open={open} onClose={onDismiss} title={t("whatsNew.title", { appName: brandConfig.app.name, version: note.version })} closeLabel={t("common.close")} maxWidth="36rem">
      <NoteBody markdown={note.markdown} />
    </ModalDialog>
  );
}
