import { Component, type ReactNode } from "react";
import { captureException } from "../../shared/errorReporting";
import { AlertBox } from "../controls/inputs";

// A section that fails to render must not blank the whole window.
// A failed section tries again when it is next shown.
export class SectionBoundary extends Component<{ name: string; message: string; shown?: boolean; children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown) {
    console.error(`Section "${this.props.name}" failed to render:`, error);
    void captureException(error, { boundary: this.props.name });
  }
  // Hidden sections keep their instance; React detaches it on hiding and attaches it on showing.
  private hidden = false;
  componentWillUnmount() {
    this.hidden = true;
  }
  componentDidMount() {
    if (this.hidden && this.state.failed) this.setState({ failed: false });
    this.hidden = false;
  }
  componentDidUpdate(previous: { name: string; shown?: boolean }) {
    const again = previous.name !== this.props.name || (this.props.shown === true && previous.shown === false);
    if (again && this.state.failed) this.setState({ failed: false });
  }
  render() {
    return this.state.failed ? <AlertBox variant="error">{this.props.message}</AlertBox> : this.props.children;
  }
}
