// The command channel: everything the page asks of the backend and the window layer.
export * from "./commands";
export * from "./framework";
export * from "./events";
export { errorText } from "./errorText";
export { trackEvent } from "./telemetry";
export type * from "./types";
