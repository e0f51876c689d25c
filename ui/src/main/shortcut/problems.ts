// Bindings whose keys the back end could not take, kept until it says they registered, and
// how the cause is told to the user.
import { create } from "zustand";
import { brandConfig } from "../../shared/brand";
import { formatBinding } from "./keys";

export type ProblemCause = "held_by_another_program" | "used_by_another_binding" | "no_such_key" | "other";

export interface ShortcutProblem {
  binding: string;
  cause: ProblemCause;
  error: string;
}

const CAUSES: readonly ProblemCause[] = ["held_by_another_program", "used_by_another_binding", "no_such_key", "other"];

export function problemCause(code: unknown): ProblemCause {
  return CAUSES.includes(code as ProblemCause) ? (code as ProblemCause) : "other";
}

interface ProblemState {
  problems: Record<string, ShortcutProblem>;
  failed: (id: string, problem: ShortcutProblem) => void;
  restored: (id: string) => void;
}

export const useShortcutProblems = create<ProblemState>((set) => ({
  problems: {},
  failed: (id, problem) => set((s) => ({ problems: { ...s.problems, [id]: problem } })),
  restored: (id) =>
    set((s) => {
      if (!(id in s.problems)) return s;
      const { [id]: _gone, ...rest } = s.problems;
      return { problems: rest };
    }),
}));

const CAUSE_KEYS: Record<ProblemCause, string> = {
  held_by_another_program: "notices.shortcutUnavailable.causes.heldByAnotherProgram",
  used_by_another_binding: "notices.shortcutUnavailable.causes.usedByAnotherBinding",
  no_such_key: "notices.shortcutUnavailable.causes.noSuchKey",
  other: "notices.shortcutUnavailable.causes.other",
};

// One sentence in the page's language; the back end's own text only where no cause is known.
export function problemWords(t: (key: string, options?: Record<string, unknown>) => string, problem: ShortcutProblem): string {
  return t(CAUSE_KEYS[problem.cause], { keys: formatBinding(problem.binding), appName: brandConfig.app.name, error: problem.error });
}
