// The named records and enums that commands take and return, generated from the back end's
// type manifest (src/ipc/types.json).
export type * from "./generated/types";
export { typedEventNames } from "./generated/types";
