import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import "../../shared/i18n";
import { Dropdown, sliderFill, ToggleSwitch } from "./inputs";
import { ModalDialog } from "./ModalDialog";
import { placeTooltip } from "./placement";

const viewport = { width: 800, height: 600 };
const icon = (top: number, left: number) => ({ top, bottom: top + 16, left, width: 16 });

describe("tooltip placement", () => {
  it.each([
    // case, icon, preferred side, measured height, expected top, left, arrow, side
    ["room above", icon(300, 392), "top", 60, 232, 300, 100, "top"],
    ["near the top edge", icon(20, 392), "top", 60, 44, 300, 100, "bottom"],
    ["preferred below", icon(300, 392), "bottom", 40, 324, 300, 100, "bottom"],
    ["near the bottom edge", icon(560, 392), "bottom", 40, 512, 300, 100, "top"],
    ["left edge clamps, arrow follows", icon(300, 2), "top", undefined, 232, 12, 12, "top"],
    ["right edge clamps", icon(300, 790), "top", 60, 232, 588, 188, "top"],
  ] as const)("%s", (_c, rect, side, height, top, left, arrow, got) => {
    expect(placeTooltip(rect, side, viewport, height)).toEqual({ top, left, arrowLeft: arrow, side: got });
  });

  it.each([[0, 0, 1, 0], [0.5, 0, 1, 50], [25, 0, 100, 25], [3, 3, 3, 0]])("fill of %s in %s..%s is %s%%", (v, a, b, f) => {
    expect(sliderFill(v, a, b)).toBe(f);
  });
});

describe("controls", () => {
  it("a dropdown shows its placeholder for an unknown value, refreshes only on opening, and picks by keyboard", async () => {
    const user = userEvent.setup();
    const refresh = vi.fn();
    const select = vi.fn();
    render(
      <Dropdown
        label="Microphone"
        options={[{ value: "a", label: "Alpha" }, { value: "b", label: "Beta", disabled: true }, { value: "c", label: "Gamma" }]}
        selectedValue="zzz"
        onSelect={select}
        onRefresh={refresh}
      />,
    );
    const button = screen.getByRole("button", { name: /^Microphone / });
    expect(button.textContent).toBe("Select an option...");
    await user.click(button);
    await user.click(button);
    expect(refresh).toHaveBeenCalledTimes(1);
    await user.click(button);
    await user.keyboard("{ArrowDown}{Enter}");
    expect(select).not.toHaveBeenCalled(); // Beta is disabled
    await user.keyboard("{ArrowDown}{Enter}");
    expect(select).toHaveBeenCalledWith("c");
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  // A person who works by voice says what the button shows; a screen reader reads the value.
  it.each([
    ["zzz", "Microphone Select an option..."],
    ["a", "Microphone Alpha"],
  ])("a dropdown showing %s is named by its row and the text it shows: %s", (value, name) => {
    render(<Dropdown label="Microphone" options={[{ value: "a", label: "Alpha" }]} selectedValue={value} onSelect={() => {}} />);
    const button = screen.getByRole("button", { name });
    expect(name.endsWith(button.textContent!)).toBe(true);
    expect(screen.getByText("Microphone").closest("button")).toBeNull();
  });

  it("an empty dropdown opens with 'No options found'", async () => {
    render(<Dropdown label="Empty" options={[]} selectedValue={null} onSelect={() => {}} />);
    await userEvent.click(screen.getByRole("button", { name: /^Empty / }));
    expect(screen.getByRole("listbox").textContent).toBe("No options found");
  });

  it.each([
    [false, false, true],
    [true, false, false],
    [false, true, false],
  ])("a switch (updating %s, disabled %s) reacts: %s", async (updating, disabled, reacts) => {
    const change = vi.fn();
    render(<ToggleSwitch label="Push To Talk" checked={false} onChange={change} isUpdating={updating} disabled={disabled} />);
    await userEvent.click(screen.getByRole("switch", { name: "Push To Talk" }));
    expect(change.mock.calls.length > 0).toBe(reacts);
  });

  it.each([[true, 1], [false, 0]])("a dialog dismissible=%s closes by Escape and backdrop %s times each", async (dismissible, times) => {
    const close = vi.fn();
    render(
      <ModalDialog open title="T" onClose={close} dismissible={dismissible} showCloseButton={false}>
        <button type="button">inside</button>
      </ModalDialog>,
    );
    await userEvent.keyboard("{Escape}");
    expect(close).toHaveBeenCalledTimes(times);
    await userEvent.click(screen.getByRole("dialog").parentElement!);
    expect(close).toHaveBeenCalledTimes(times * 2);
    await userEvent.click(screen.getByText("inside"));
    expect(close).toHaveBeenCalledTimes(times * 2);
  });
});
