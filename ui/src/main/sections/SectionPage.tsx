import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

// Every section is one landmark named by its title; the groups inside carry the visible headings.
export function SectionPage({ titleKey, children, visibleTitle = false }: { titleKey: string; children?: ReactNode; visibleTitle?: boolean }) {
  const { t } = useTranslation();
  const id = `section-${titleKey.replace(/\./g, "-")}`;
  return (
    <section aria-labelledby={id} className="mx-auto flex w-full max-w-3xl flex-col gap-6">
      <h1 id={id} className={visibleTitle ? "text-lg font-semibold" : "sr-only"}>
        {t(titleKey)}
      </h1>
      {children}
    </section>
  );
}
