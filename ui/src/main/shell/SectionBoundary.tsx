import { Component, type ReactNode } from "react";
import { captureException } from "../../shared/errorReporting";
import { AlertBox } from "../controls/inputs";

// A section that fails to render must not blank the whole window.
export class SectionBoundary extends Component<{ name: string; message: string; children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown) {
    console.error(`Section "${this.props.name}" failed to render:`, error);
    void captureException(error, { boundary: this.props.name });
  }
  componentDidUpdate(previous: { name: string }) {
    if (previous.name !== this.props.name && this.state.failed) this.setState({ failed: false });
  }
  render() {
    return this.state.failed ? <AlertBox variant="error">{this.props.message}</AlertBox> : this.props.children;
  }
}
