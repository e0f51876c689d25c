import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Channel, emit, events, once } from "./events";
import type { ShellBridge } from "./shell";

class FakeBridge implements ShellBridge {
  label = "main";
  sent: { cmd: string; args: unknown }[] = [];
  log: string[] = [];
  private handlers = new Map<string, Set<(payload: unknown) => void>>();
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    this.sent.push({ cmd, args });
    return Promise.resolve(null);
  }
  listen(event: string, handler: (payload: unknown) => void): () => void {
    const set = this.handlers.get(event) ?? new Set();
    set.add(handler);
    this.handlers.set(event, set);
    return () => {
      this.log.push(`unlisten ${event}`);
      set.delete(handler);
    };
  }
  fire(event: string, payload: unknown) {
    for (const h of [...(this.handlers.get(event) ?? [])]) h(payload);
  }
}

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge();
  window.__MURVELLE_IPC__ = bridge;
});
afterEach(() => {
  delete window.__MURVELLE_IPC__;
});

describe("once", () => {
  it("unlistens before its handler runs and runs only once", async () => {
    const seen: unknown[] = [];
    await once<number>("recording-ready", (e) => {
      bridge.log.push("handler");
      seen.push(e.payload);
    });
    bridge.fire("recording-ready", 1);
    bridge.fire("recording-ready", 2);
    expect(bridge.log).toEqual(["unlisten recording-ready", "handler"]);
    expect(seen).toEqual([1]);
  });
});

describe("typed events", () => {
  it("listen under the payload's kebab-case name and emit through the event plugin", async () => {
    const phases: unknown[] = [];
    await events.streamPhaseEvent.listen((e) => phases.push(e.payload));
    bridge.fire("stream-phase-event", { phase: "working" });
    expect(phases).toEqual([{ phase: "working" }]);
    await events.historyUpdatePayload.emit({ action: "toggled", id: 12 });
    await emit("mic-level", [0.5]);
    expect(bridge.sent).toEqual([
      { cmd: "plugin:event|emit", args: { event: "history-update-payload", payload: { action: "toggled", id: 12 } } },
      { cmd: "plugin:event|emit", args: { event: "mic-level", payload: [0.5] } },
    ]);
  });
});

describe("Channel", () => {
  it.each([
    ["end after the last message", [1, 0, 2, "end3"]],
    ["end before the last message", [1, 0, "end3", 2]],
  ])("delivers in index order and is released at the end: %s", (_case, arrivals) => {
    const seen: string[] = [];
    const channel = new Channel<string>((m) => seen.push(m));
    for (const a of arrivals as (number | string)[]) {
      expect(channel.released).toBe(false);
      if (typeof a === "number") channel.deliver({ index: a, message: `m${a}` });
      else channel.deliver({ index: 3, end: true });
    }
    expect(seen).toEqual(["m0", "m1", "m2"]);
    expect(channel.released).toBe(true);
    channel.deliver({ index: 3, message: "late" });
    expect(seen).toHaveLength(3);
    expect(JSON.stringify({ onEvent: channel })).toBe(`{"onEvent":"__CHANNEL__:${channel.id}"}`);
  });
});
