export interface FakeBridgeState {
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Record<string, (args: Record<string, unknown>, state: FakeBridgeState) => unknown>;
  delays: Record<string, number>;
  emit(event: string, payload?: unknown): number;
  listenerCount(event: string): number;
  namesCalled(): string[];
  reset(): void;
}
export function installFakeBridge(
  win: Window,
  options?: { label?: string; platform?: string; handlers?: FakeBridgeState["handlers"] },
): FakeBridgeState;
