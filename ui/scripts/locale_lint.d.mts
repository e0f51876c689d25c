export function flatten(tree: object, prefix?: string, out?: Record<string, unknown>): Record<string, unknown>;
export function placeholders(text: string): Set<string>;
export function literalMarkers(text: string): string[];
export function markup(text: string): string[] | null;
export const KEPT_TOKENS: string[];
export const SAME_WORDS: Record<string, string[]>;
export function keysUsedIn(source: string): Set<string>;
export interface LintOptions { sameWords?: Record<string, string[]> }
export function checkLocales(tables: Record<string, object>, used: Set<string>, options?: LintOptions): { problems: string[]; same: Record<string, number> };
export function lintLocales(tables: Record<string, object>, used: Set<string>, options?: LintOptions): string[];
