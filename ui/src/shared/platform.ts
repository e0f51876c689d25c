// The operating system the shell reports; the bridge carries it so that it can be read
// synchronously before the first render.
export function platformName(): string {
  const name = window.__MURVELLE_IPC__?.platform;
  return typeof name === "string" && name !== "" ? name : "unknown";
}

export function isApplePlatform(): boolean {
  return platformName() === "macos";
}
