// Where a description tooltip goes: on its preferred side unless that side lacks room.
export interface Rect {
  top: number;
  bottom: number;
  left: number;
  width: number;
}

export const TOOLTIP_WIDTH = 200;
const MARGIN = 12;
const GAP = 8;
const ASSUMED_HEIGHT = 60;

export interface Placement {
  top: number;
  left: number;
  arrowLeft: number;
  side: "top" | "bottom";
}

export function placeTooltip(
  icon: Rect,
  preferred: "top" | "bottom",
  viewport: { width: number; height: number },
  measuredHeight?: number,
): Placement {
  const height = measuredHeight && measuredHeight > 0 ? measuredHeight : ASSUMED_HEIGHT;
  const roomAbove = icon.top - height - GAP;
  const roomBelow = viewport.height - icon.bottom - height - GAP;
  let side = preferred;
  if (preferred === "top" && roomAbove < MARGIN) side = "bottom";
  if (preferred === "bottom" && roomBelow < MARGIN) side = "top";
  const top = side === "bottom" ? icon.bottom + GAP : icon.top - GAP - height;
  const centre = icon.left + icon.width / 2;
  let left = centre - TOOLTIP_WIDTH / 2;
  left = Math.min(left, viewport.width - MARGIN - TOOLTIP_WIDTH);
  left = Math.max(left, MARGIN);
  const arrowLeft = Math.min(Math.max(centre - left, MARGIN), TOOLTIP_WIDTH - MARGIN);
  return { top, left, arrowLeft, side };
}
