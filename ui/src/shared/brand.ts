// Product constants read by both pages. The version is the build's own, never a stale literal.
declare const __APP_VERSION__: string;

const site = "https://murvelle.example";

export const brandConfig = {
  app: {
    name: "Murvelle",
    version: typeof __APP_VERSION__ === "string" ? __APP_VERSION__ : "1.1.1",
    description: "Speech-to-text for your desktop",
  },
  bundleId: "com.ostrel58.murvelle",
  company: { name: "Murvelle", website: site, supportEmail: "support@murvelle.example" },
  urls: {
    website: site,
    support: `${site}/#faq`,
    privacy: site,
    terms: site,
    docs: `${site}/#features`,
    donate: `${site}/#pricing`,
    repo: "https://github.com/ostrel58/murvelle",
    troubleshooting: `${site}/docs/troubleshooting#shortcuts-stopped-working-on-macos-secure-input`,
  },
  legal: {
    ownership: "Murvelle and its logo belong to their authors.",
    attribution: "Murvelle derives from an MIT-licensed open-source dictation project.",
  },
} as const;
