import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { installFakeBridge } from "./fake_bridge.js";

// Every test file starts with a bridge that dispatches nothing until the test scripts it.
installFakeBridge(window);
afterEach(() => cleanup());
