// A fresh scripted back end for section tests: the given settings record, every setting write
// accepted and kept, empty device lists.
import { configure } from "@testing-library/react";
import type { FakeBridgeState } from "../../test/fake_bridge.js";
import { settingsRecord } from "../../test/fixtures";
import type { AppSettings } from "../../shared/types";
import { settingWriters } from "../stores/settingsStore";

// Lazy chunks and real clicks take their time on a loaded machine; waits end on the condition.
configure({ asyncUtilTimeout: 10000 });
export const WAIT = { timeout: 10000 };

export const fake = () => (window as unknown as { __fake: FakeBridgeState }).__fake;

export function resetBackEnd(record: AppSettings = settingsRecord()) {
  const h = fake().handlers;
  for (const k of Object.keys(h)) delete h[k];
  fake().reset();
  let stored = record;
  h.get_app_settings = () => stored;
  h.get_default_settings = () => settingsRecord();
  h.check_custom_sounds = () => ({ start: false, stop: false });
  h.get_available_microphones = () => [];
  h.get_available_output_devices = () => [];
  h.get_microphone_channels = () => 1;
  for (const [key, writer] of Object.entries(settingWriters))
    h[writer!.command] = (args) => {
      stored = { ...stored, [key]: args[writer!.argument] };
      return null;
    };
  return h;
}
