import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { commands } from "./generated/commands";
import type { ShellBridge } from "./shell";

interface ManifestCommand {
  name: string;
  args: { key: string; optional: boolean }[];
  result: { kind: "nothing" | "value" | "fallible" };
}
const manifest: ManifestCommand[] = JSON.parse(
  readFileSync(resolve(import.meta.dirname, "../../../src/ipc/commands.json"), "utf8"),
).commands;

const lowerCamel = (snake: string) => snake.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());

// Answers every call at once with the scripted outcome and records what was sent.
class ScriptedBridge implements ShellBridge {
  label = "main";
  sent: { cmd: string; args: unknown }[] = [];
  outcome: { ok: boolean; value: unknown } = { ok: true, value: null };
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    this.sent.push({ cmd, args });
    return this.outcome.ok ? Promise.resolve(this.outcome.value) : Promise.reject(this.outcome.value);
  }
  listen(): () => void {
    return () => {};
  }
}

type AnyMethod = (...args: unknown[]) => Promise<unknown>;
const method = (name: string) => (commands as unknown as Record<string, AnyMethod>)[name];

let bridge: ScriptedBridge;
beforeEach(() => {
  bridge = new ScriptedBridge();
  window.__MURVELLE_IPC__ = bridge;
});
afterEach(() => {
  delete window.__MURVELLE_IPC__;
});

describe("generated command methods", () => {
  it("are the manifest's commands in its order, named in lower camel case", () => {
    expect(Object.keys(commands)).toEqual(manifest.map((c) => lowerCamel(c.name)));
  });

  it("invoke each command by name with exactly its argument keys", async () => {
    for (const c of manifest) {
      bridge.sent = [];
      await method(lowerCamel(c.name))!(...c.args.map((a) => `value of ${a.key}`));
      const expected = Object.fromEntries(c.args.map((a) => [a.key, `value of ${a.key}`]));
      expect(bridge.sent, c.name).toEqual([{ cmd: c.name, args: expected }]);
    }
  });

  it.each([
    ["fallible success", "changePttSetting", { ok: true, value: null }, { status: "ok", data: null }],
    ["fallible failure", "getAppDirPath", { ok: false, value: "Failed to get app data directory: gone" },
      { status: "error", error: "Failed to get app data directory: gone" }],
    ["plain value", "isPortable", { ok: true, value: true }, true],
    ["nothing", "cancelOperation", { ok: true, value: null }, undefined],
  ])("present a reply by result kind: %s", async (_case, name, outcome, expected) => {
    bridge.outcome = outcome;
    await expect(method(name)!(true)).resolves.toEqual(expected);
  });

  it.each([
    ["fallible, script error", "changePttSetting", new TypeError("page fault")],
    ["plain, back-end message", "isPortable", "no reply for command: is_portable"],
    ["nothing, back-end message", "playTestSound", "Command play_test_sound not found"],
  ])("throw a rejection they do not wrap: %s", async (_case, name, value) => {
    bridge.outcome = { ok: false, value };
    await expect(method(name)!("start")).rejects.toBe(value);
  });

  it.each([
    ["the last prompt", "deletePostProcessPrompt", ["prompt_1"], { ok: false, value: "Cannot delete the last prompt" },
      { status: "error", error: "Cannot delete the last prompt" }],
    ["an argument the shell cannot read", "changePasteDelayMsSetting", ["soon"],
      { ok: false, value: "invalid args `ms` for command `change_paste_delay_ms_setting`: invalid type: string \"soon\", expected u64" },
      { status: "error", error: "invalid args `ms` for command `change_paste_delay_ms_setting`: invalid type: string \"soon\", expected u64" }],
    ["cancelling, whatever the reply", "cancelOperation", [], { ok: true, value: "ignored" }, undefined],
  ])("resolve back-end outcomes without rejecting: %s", async (_case, name, args, outcome, expected) => {
    bridge.outcome = outcome;
    await expect(method(name)!(...args)).resolves.toEqual(expected);
  });

  it("let a plain method reject when its call fails", async () => {
    bridge.outcome = { ok: false, value: "the bridge is gone" };
    await expect(method("isRecording")!()).rejects.toBe("the bridge is gone");
  });
});
