// The pages' only road to the back end: thin wrappers over the bridge that the
// desktop shell injects into every page before it loads.

export interface ShellBridge {
  readonly label: string;
  // "linux", "windows", "macos"...: read synchronously at page start.
  readonly platform?: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __MURVELLE_IPC__?: ShellBridge;
  }
}

export interface ShellEvent<T> {
  event: string;
  // Page-side listener id, unique for the page's lifetime.
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

function bridge(): ShellBridge {
  const found = window.__MURVELLE_IPC__;
  if (!found) throw new Error("the shell bridge is not available in this page");
  return found;
}

// Resolves with the command's reply; rejects with the back end's error value (as a
// rule a message string) or with an Error for a fault inside the page.
export async function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  return (await bridge().invoke(cmd, args)) as T;
}

let nextListenerId = 1;

export async function listen<T = unknown>(
  event: string,
  handler: (event: ShellEvent<T>) => void,
): Promise<UnlistenFn> {
  const id = nextListenerId++;
  const off = bridge().listen(event, (payload) => {
    // One faulty handler must not keep the others from their events.
    try {
      handler({ event, id, payload: payload as T });
    } catch (error) {
      console.error(`handler of "${event}" failed`, error);
    }
  });
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    off();
  };
}

export function windowLabel(): string {
  return bridge().label;
}
