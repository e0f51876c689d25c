import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";

export function mount(node: ReactNode): void {
  const container = document.getElementById("root");
  if (!container) throw new Error('the page has no "root" container');
  createRoot(container).render(<StrictMode>{node}</StrictMode>);
}
