// Stand-in for the front-end build, used when the build is configured without the UI.
const bridge = () => {
  const b = window.__MURVELLE_IPC__;
  if (!b) throw new Error("the shell bridge is not available in this page");
  return b;
};
export const invoke = async (cmd, args = {}) => bridge().invoke(cmd, args);
export const listen = async (event, handler) => bridge().listen(event, (payload) => handler({ event, payload }));
export const windowLabel = () => bridge().label;
export function mount(heading) {
  const root = document.getElementById("root");
  if (heading) root.appendChild(document.createElement("h1")).textContent = heading;
}
