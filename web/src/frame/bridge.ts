// The one way the page reaches the native side: the shell injects a global object with a command
// invoke and an event listen function. Either may be missing when the page runs in a plain
// browser; the page then runs without a bridge and never calls out.
import type { DialogGuard } from "./dialog-guard";
import { DESKTOP_ONLY } from "./desktop-only";

export interface NativeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

export interface NativeInterface {
  invoke?: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  listen?: (event: string, handler: (event: NativeEvent) => void) => Promise<Unlisten>;
}

/** Commands that open a native file or folder dialog, during which the window loses focus. */
export const GUARDED_COMMANDS: ReadonlySet<string> = new Set([
  "convert_lora_source",
  "export_support_bundle",
  "pick_and_upload_image",
  "pick_lora_bundle",
  "pick_lora_conversion_source",
  "pick_model_bundle",
  "pick_runtime_package",
  "pick_storage_folder",
]);

/** The shell's global, looked up once when the script starts. */
export function lookupNativeInterface(scope: object = globalThis): NativeInterface | undefined {
  const found = (scope as { __QOR__?: unknown }).__QOR__;
  return found !== null && typeof found === "object" ? (found as NativeInterface) : undefined;
}

/**
 * The text a failure is shown with: a native command rejects with its sentence, which is shown
 * unchanged; an error raised by the page's own checks shows as "Error: " and its sentence.
 */
export function errorText(error: unknown): string {
  return String(error);
}

export class Bridge {
  /** True when native commands can be called. */
  readonly available: boolean;
  /** True when native events can be heard. */
  readonly canListen: boolean;

  constructor(
    private readonly native: NativeInterface | undefined,
    private readonly guard: DialogGuard,
  ) {
    this.available = typeof native?.invoke === "function";
    this.canListen = typeof native?.listen === "function";
  }

  /**
   * Calls a native command. It rejects with the command's error sentence as it came; there is
   * no time-out and no retry. Commands that open a native dialog hold the dialog guard until
   * they settle or the window regains focus, whichever comes first.
   */
  invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    const native = this.native;
    if (!this.available || !native?.invoke) return Promise.reject(DESKTOP_ONLY.openDesktopApp);
    if (!GUARDED_COMMANDS.has(command)) return native.invoke(command, args) as Promise<T>;
    const release = this.guard.take();
    this.guard.releaseOnFocus(release);
    const call = Promise.resolve().then(() => native.invoke!(command, args) as Promise<T>);
    call.then(release, release);
    return call;
  }

  /** Hears a native event; without a bridge nothing is ever heard. */
  listen<T = unknown>(event: string, handler: (event: NativeEvent<T>) => void): Promise<Unlisten> {
    const native = this.native;
    if (!this.canListen || !native?.listen) return Promise.resolve(() => undefined);
    return native.listen(event, handler as (event: NativeEvent) => void);
  }
}
