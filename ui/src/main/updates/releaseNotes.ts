// Release notes built into the page, one Markdown file per version, and version order.
export interface ReleaseNote {
  version: string;
  markdown: string;
}

export function parseVersion(text: string): [number, number, number] | null {
  const m = /^(\d+)\.(\d+)\.(\d+)/.exec(text.trim().replace(/^[vV]/, ""));
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}

export function compareVersions(a: string, b: string): number {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return 0;
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i]! - y[i]!;
  return 0;
}

const files = import.meta.glob<string>("../../release-notes/*.md", { query: "?raw", import: "default", eager: true });

export const RELEASE_NOTES: ReleaseNote[] = Object.entries(files)
  .map(([path, markdown]) => ({ version: path.split("/").pop()!.replace(/\.md$/, ""), markdown }))
  .filter((n) => parseVersion(n.version) !== null && /^\d+\.\d+\.\d+/.test(n.version));

const greatest = (notes: ReleaseNote[]) =>
  notes.reduce<ReleaseNote | null>((best, n) => (!best || compareVersions(n.version, best.version) > 0 ? n : best), null);

export function selectReleaseNote(current: string, lastSeen: string, notes: ReleaseNote[] = RELEASE_NOTES): ReleaseNote | null {
  if (!parseVersion(current)) return null;
  const seen = parseVersion(lastSeen) !== null;
  return greatest(notes.filter((n) => compareVersions(n.version, current) <= 0 && (!seen || compareVersions(n.version, lastSeen) > 0)));
}

export function latestReleaseNote(notes: ReleaseNote[] = RELEASE_NOTES): ReleaseNote | null {
  return greatest(notes);
}
