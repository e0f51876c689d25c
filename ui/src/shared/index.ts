// The module both pages share: everything here stays exported even before a page
// uses it, so page programs can rely on one stable set of names.
export { invoke, listen, windowLabel } from "./shell";
export type { ShellBridge, ShellEvent, UnlistenFn } from "./shell";
export { mount } from "./mount";
export { Channel, emit, events, once } from "./events";
export type { ChannelMessage, TypedEvent } from "./events";
export { commands } from "./generated/commands";
export type { Commands } from "./generated/commands";
export type { CommandResult } from "./bindings";
export type * from "./types";
