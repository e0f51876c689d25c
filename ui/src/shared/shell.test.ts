import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke, listen, windowLabel, type ShellBridge } from "./shell";

// A stand-in for the bridge the shell injects: records posted calls and lets the
// test play the back end's replies and events.
class FakeBridge implements ShellBridge {
  label = "main";
  posted: { id: number; cmd: string; args: unknown }[] = [];
  private nextId = 1;
  private pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  private handlers = new Map<string, Set<(payload: unknown) => void>>();

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    const id = this.nextId++;
    this.posted.push(JSON.parse(JSON.stringify({ id, cmd, args })));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }
  listen(event: string, handler: (payload: unknown) => void): () => void {
    const set = this.handlers.get(event) ?? new Set();
    set.add(handler);
    this.handlers.set(event, set);
    return () => set.delete(handler);
  }
  __reply(id: number, ok: boolean, value: unknown) {
    const call = this.pending.get(id);
    this.pending.delete(id);
    if (ok) call?.resolve(value);
    else call?.reject(value);
  }
  __event(event: string, payload: unknown) {
    for (const handler of [...(this.handlers.get(event) ?? [])]) handler(payload);
  }
}

let fake: FakeBridge;
beforeEach(() => {
  fake = new FakeBridge();
  window.__MURVELLE_IPC__ = fake;
});
afterEach(() => {
  delete window.__MURVELLE_IPC__;
});

describe("invoke", () => {
  it("posts the command with its arguments and settles with the reply", async () => {
    const first = invoke<string>("get_app_dir_path");
    const second = invoke("set_log_level", { level: "debug" });
    expect(fake.posted).toEqual([
      { id: 1, cmd: "get_app_dir_path", args: {} },
      { id: 2, cmd: "set_log_level", args: { level: "debug" } },
    ]);
    fake.__reply(2, false, "unknown command: set_log_level");
    fake.__reply(1, true, "/home/u/.local/share/com.ostrel58.murvelle");
    await expect(first).resolves.toBe("/home/u/.local/share/com.ostrel58.murvelle");
    // The back end's message arrives as it was sent, not wrapped in an Error.
    await expect(second).rejects.toBe("unknown command: set_log_level");
  });

  it("rejects with an Error when the page has no bridge", async () => {
    delete window.__MURVELLE_IPC__;
    await expect(invoke("is_portable")).rejects.toBeInstanceOf(Error);
    expect(() => windowLabel()).toThrow(Error);
  });
});

describe("listen", () => {
  it("delivers events of its name until unlistened", async () => {
    const seen: unknown[] = [];
    const unlisten = await listen<number>("mic-level", (e) => seen.push(e));
    fake.__event("other", 7);
    fake.__event("mic-level", 0.5);
    unlisten();
    unlisten();
    fake.__event("mic-level", 0.75);
    expect(seen).toEqual([{ event: "mic-level", id: expect.any(Number), payload: 0.5 }]);
  });

  it("keeps delivering to other handlers when one throws", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const ids: number[] = [];
    await listen("tick", () => {
      throw new Error("boom");
    });
    await listen("tick", (e) => ids.push(e.id));
    fake.__event("tick", null);
    expect(ids).toHaveLength(1);
    expect(error).toHaveBeenCalledOnce();
    error.mockRestore();
  });
});
