// How a command's reply reaches its caller, by the kind of its result: a fallible command
// gives an envelope, a plain one its value, one without result nothing.
import { invoke } from "./shell";

export type CommandResult<T> = { status: "ok"; data: T } | { status: "error"; error: string };

// A rejection that is a script error (a fault in the page, not the back end's message) is
// thrown on unchanged.
export async function callWrapped<T>(
  cmd: string,
  args?: Record<string, unknown>,
): Promise<CommandResult<T>> {
  try {
    return { status: "ok", data: await invoke<T>(cmd, args) };
  } catch (error) {
    if (error instanceof Error) throw error;
    return { status: "error", error: error as string };
  }
}

export async function callPlain<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return invoke<T>(cmd, args);
}

export async function callNothing(cmd: string, args?: Record<string, unknown>): Promise<void> {
  await invoke(cmd, args);
}
