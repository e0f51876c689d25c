import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { model, settingsRecord } from "../../test/fixtures";
import type { AppSettings } from "../../shared/types";
import { useModelStore } from "../stores/modelStore";
import { useSettingsStore } from "../stores/settingsStore";
import { GeneralSettings, languageChoices } from "./GeneralSettings";
import "../../shared/i18n";
import { fake, resetBackEnd } from "./testBackEnd";

// Many real clicks per test: generous under a loaded machine, never a timing assertion.
vi.setConfig({ testTimeout: 30000 });

async function show(record: Partial<AppSettings> = {}, handlers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  const h = resetBackEnd(settingsRecord(record));
  Object.assign(h, handlers);
  await useSettingsStore.getState().refreshSettings();
  await useSettingsStore.getState().refreshAudioDevices();
  render(<GeneralSettings />);
  return h;
}

const rowTitles = () => screen.getAllByRole("heading", { level: 3 }).map((h) => h.textContent);

describe("general section", () => {
  beforeEach(() => vi.spyOn(console, "error").mockImplementation(() => {}));

  it("lists its rows in order, without a cancel shortcut on Linux, output and volume off with feedback off", async () => {
    await show({ audio_feedback: false });
    expect(rowTitles()).toEqual([
      "Transcribe Shortcut", "Push To Talk", "Microphone", "Mute While Recording", "Audio Feedback", "Output Device", "Volume",
    ]);
    expect(screen.getByRole("slider", { name: "Volume" }).hasAttribute("disabled")).toBe(true);
    expect(screen.getByText("50%")).toBeTruthy();
    expect(screen.getByRole("button", { name: /^Output Device / }).hasAttribute("disabled")).toBe(true);
  });

  it("a stereo source offers the average and both channels; a stored channel past the count reads as the average", async () => {
    await show({ selected_microphone: "Stereo", selected_channel: 3 }, { get_microphone_channels: () => 2 });
    const button = await screen.findByRole("button", { name: /^Input Channel / });
    expect(fake().calls).toContainEqual({ cmd: "get_microphone_channels", args: { deviceName: "Stereo" } });
    expect(button.textContent).toBe("Average all channels");
    await userEvent.click(button);
    const options = within(screen.getByRole("listbox")).getAllByRole("option").map((o) => o.textContent);
    expect(options).toEqual(["Average all channels", "Channel 1", "Channel 2"]);
    await userEvent.click(screen.getByRole("option", { name: "Channel 2" }));
    expect(fake().calls).toContainEqual({ cmd: "set_selected_channel", args: { channel: 1 } });
  });

  it("microphones begin with Default and the stored default name is sent as default", async () => {
    await show({}, { get_available_microphones: () => [{ index: "1", name: "Test Microphone", is_default: false }, { index: "d", name: "default", is_default: true }] });
    await userEvent.click(screen.getByRole("button", { name: /^Microphone / }));
    expect(within(screen.getByRole("listbox")).getAllByRole("option").map((o) => o.textContent)).toEqual(["Default", "Test Microphone"]);
    await userEvent.click(screen.getByRole("option", { name: "Default" }));
    expect(fake().calls).toContainEqual({ cmd: "set_selected_microphone", args: { deviceName: "default" } });
  });

  it("typing span and Enter in the language search stores es", async () => {
    useModelStore.setState({
      models: [model("m", { name: "Multi", supports_language_selection: true, supported_languages: ["en", "es", "de"], supports_language_detection: true })],
      currentModel: "m",
    });
    await show();
    expect(screen.getByText("Multi Settings")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: /^Language / }));
    await userEvent.keyboard("span{Enter}");
    expect(fake().calls).toContainEqual({ cmd: "change_selected_language_setting", args: { language: "es" } });
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it.each([
    ["stored fr, a model of en only without detection shows en", "fr", { supported_languages: ["en"], supports_language_detection: false }, "en", ["en"]],
    ["zh variants offer both scripts and auto only with detection", "auto", { supported_languages: ["zh", "zh-Hans", "zh-Hant"], supports_language_detection: false }, "zh", ["zh-Hans", "zh-Hant"]],
    ["a regional code the model lists stays shown", "de-AT", { supported_languages: ["de"], supports_language_detection: true }, "de-AT", ["auto", "de"]],
    ["no list keeps the stored value and offers every entry but zh", "xx", { supported_languages: [] }, "xx", null],
  ])("%s", (_c, stored, m, shown, offered) => {
    const got = languageChoices(stored, { supports_language_detection: true, ...m } as never);
    expect(got.shown).toBe(shown);
    if (offered) expect(got.entries.map(([c]) => c)).toEqual(offered);
    else expect(got.entries).toHaveLength(102);
  });

  it("a model with translation only shows the group with the translate switch alone", async () => {
    useModelStore.setState({ models: [model("t", { name: "Tr", supports_translation: true })], currentModel: "t" });
    await show();
    expect(screen.getByText("Tr Settings")).toBeTruthy();
    expect(screen.getByRole("switch", { name: "Translate to English" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: /^Language / })).toBeNull();
  });
});
