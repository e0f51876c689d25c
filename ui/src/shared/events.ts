// Typed events, one-shot listening, page-side emit and ordered channels on top of the
// shell bridge.
import { invoke, listen, type ShellEvent, type UnlistenFn } from "./shell";
import { typedEventNames, type TypedEvents } from "./generated/types";

// Listens and, on the first delivery, unlistens before the handler runs.
export async function once<T = unknown>(
  event: string,
  handler: (event: ShellEvent<T>) => void,
): Promise<UnlistenFn> {
  let off: UnlistenFn | null = null;
  let fired = false;
  off = await listen<T>(event, (e) => {
    if (fired) return;
    fired = true;
    off?.();
    handler(e);
  });
  return off;
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload });
}

export interface TypedEvent<T> {
  listen(handler: (event: ShellEvent<T>) => void): Promise<UnlistenFn>;
  once(handler: (event: ShellEvent<T>) => void): Promise<UnlistenFn>;
  emit(payload: T): Promise<void>;
}

function typedEvent<T>(name: string): TypedEvent<T> {
  return {
    listen: (handler) => listen<T>(name, handler),
    once: (handler) => once<T>(name, handler),
    emit: (payload) => emit(name, payload),
  };
}

export const events: { [K in keyof TypedEvents]: TypedEvent<TypedEvents[K]["payload"]> } = {
  historyUpdatePayload: typedEvent(typedEventNames.historyUpdatePayload),
  streamTextEvent: typedEvent(typedEventNames.streamTextEvent),
  streamPhaseEvent: typedEvent(typedEventNames.streamPhaseEvent),
};

// An ordered stream from the back end: messages carry an index and reach the handler
// strictly in index order; the end marker names the final index, and the channel is
// released once everything before it has been delivered.
export type ChannelMessage<T> = { index: number; message: T } | { index: number; end: true };

const channels = new Map<number, Channel<unknown>>();
let nextChannelId = 1;

export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};
  private nextIndex = 0;
  private held = new Map<number, T>();
  private endIndex: number | null = null;

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++;
    if (onmessage) this.onmessage = onmessage;
    channels.set(this.id, this as Channel<unknown>);
  }

  get released(): boolean {
    return !channels.has(this.id);
  }

  // Called by the bridge for every raw channel message.
  deliver(raw: ChannelMessage<T>): void {
    if (this.released) return;
    if ("end" in raw) this.endIndex = raw.index;
    else this.held.set(raw.index, raw.message);
    while (this.held.has(this.nextIndex)) {
      const message = this.held.get(this.nextIndex) as T;
      this.held.delete(this.nextIndex);
      this.nextIndex++;
      this.onmessage(message);
    }
    if (this.endIndex !== null && this.nextIndex >= this.endIndex) channels.delete(this.id);
  }

  // A channel passed as a command argument travels as the text naming its id.
  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

export function channelById(id: number): Channel<unknown> | undefined {
  return channels.get(id);
}
