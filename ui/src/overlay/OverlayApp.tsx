// Draws nothing yet; the page stays fully transparent.
export function OverlayApp() {
  return <div className="h-full w-full" />;
}
