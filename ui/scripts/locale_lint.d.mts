export function flatten(tree: object, prefix?: string, out?: Record<string, unknown>): Record<string, unknown>;
export function placeholders(text: string): Set<string>;
export function keysUsedIn(source: string): Set<string>;
export function lintLocales(tables: Record<string, object>, used: Set<string>): string[];
