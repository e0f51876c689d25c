// A scripted stand-in for the shell's page bridge, used by Vitest (jsdom) and injected into
// Chromium pages by the browser checks. Self-contained: the browser checks inject its source.
// Handlers answer a command with a value, a rejection (throw), or a promise for either;
// a command with no handler rejects the way the back end does for one it does not dispatch.
export function installFakeBridge(win, options) {
  const opts = options || {};
  const listeners = new Map();
  const state = {
    calls: [],
    handlers: {},
    delays: {},
    emit(event, payload) {
      const set = listeners.get(event);
      if (!set) return 0;
      for (const entry of Array.from(set)) {
        try {
          entry(payload);
        } catch (e) {
          console.error(e);
        }
      }
      return set.size;
    },
    listenerCount(event) {
      return listeners.get(event) ? listeners.get(event).size : 0;
    },
    namesCalled() {
      return state.calls.map((c) => c.cmd);
    },
    reset() {
      state.calls.length = 0;
    },
  };
  Object.assign(state.handlers, opts.handlers || {});
  const bridge = {
    label: opts.label || "main",
    platform: opts.platform || "linux",
    invoke(cmd, args) {
      state.calls.push({ cmd, args: args === undefined ? {} : args });
      const handler = state.handlers[cmd];
      const delay = state.delays[cmd] || 0;
      const run = () =>
        new Promise((resolve, reject) => {
          if (!handler) {
            reject(`unknown command: ${cmd}`);
            return;
          }
          try {
            Promise.resolve(handler(args === undefined ? {} : args, state)).then(resolve, reject);
          } catch (e) {
            reject(e);
          }
        });
      if (delay > 0) return new Promise((r) => setTimeout(r, delay)).then(run);
      return run();
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
      }
      const entry = (payload) => handler(payload);
      set.add(entry);
      return () => set.delete(entry);
    },
  };
  Object.defineProperty(win, "__MURVELLE_IPC__", { value: bridge, writable: true, configurable: true });
  Object.defineProperty(win, "__fake", { value: state, writable: true, configurable: true });
  return state;
}
