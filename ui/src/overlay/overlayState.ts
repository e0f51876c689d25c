// Pure rules of the overlay page: meter smoothing, bar heights and the timer text.
export const BANDS = 16;
export const BARS = 9;

export function smoothLevels(memory: number[], input: unknown): number[] {
  const values = Array.isArray(input) ? input : [];
  return memory.map((m, i) => {
    const v = values[i];
    const x = typeof v === "number" && Number.isFinite(v) ? v : 0;
    return m * 0.7 + x * 0.3;
  });
}

export function barHeight(level: number): number {
  return Math.max(3, Math.min(18, 3 + Math.pow(Math.max(0, level), 0.7) * 15));
}

export function timerText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}
