// Entry of the bridge script the shell injects into every page of its window at document start
// (built on its own as a classic script; see install-bridge.ts).
import { installBridge } from "./install-bridge";

installBridge(window);
