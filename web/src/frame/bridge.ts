// The one way the page reaches the native side: the shell injects a global object with a command
// invoke and an event listen function. Either may be missing when the page runs in a plain
// browser; the page then runs without a bridge and never calls out.
import {
  BRIDGE_NAMES,
  GUARDED_COMMANDS,
  type CommandArguments,
  type CommandName,
  type CommandResults,
  type EventName,
  type EventPayloads,
} from "../generated/commands";
import type { DialogGuard } from "./dialog-guard";
import { DESKTOP_ONLY } from "./desktop-only";

export interface NativeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

/**
 * The shell's global as the page finds it. Its calls are typed by `Bridge` from the native
 * command table, and every test build of the native side holds each answer (and each event's
 * payload) to that table, so the page reads a command's answer by its type. The engine's own
 * documents the page polls (the status, the runs, the model list, the storage status, the refine
 * loop) a release build passes on as the engine wrote them: each is read once where it arrives, a
 * member the engine left out taking the neutral value of its record (models/blanks.ts).
 */
export interface NativeInterface {
  invoke?: (command: string, args?: object) => Promise<unknown>;
  listen?: (event: string, handler: (event: NativeEvent) => void) => Promise<Unlisten>;
}

/**
 * The arguments after the command name: required when the command declares a required key,
 * optional otherwise.
 */
export type InvokeArguments<C extends CommandName> = {} extends CommandArguments[C]
  ? [args?: CommandArguments[C]]
  : [args: CommandArguments[C]];

/** Commands that open a native file or folder dialog, marked so in the native command table. */
const GUARDED: ReadonlySet<string> = new Set<string>(GUARDED_COMMANDS);

/** The shell's global, looked up once when the script starts. */
export function lookupNativeInterface(scope: object = globalThis): NativeInterface | undefined {
  const found = (scope as Record<string, unknown>)[BRIDGE_NAMES.global];
  return found !== null && typeof found === "object" ? (found as NativeInterface) : undefined;
}

/** What a failure the browser itself raised (no sentence of ours) reads as. */
export const WINDOW_FAILURE = "The window could not complete this action.";

/**
 * The text a failure is shown with: a native command rejects with its sentence, which is shown
 * unchanged; an error raised by the page's own checks shows as "Error: " and its sentence. An
 * exception of the browser's own (a TypeError, a DOMException) carries a programmer's message, not
 * a sentence for the user, and reads as WINDOW_FAILURE instead.
 */
export function errorText(error: unknown): string {
  const isException = error instanceof Error || (typeof DOMException !== "undefined" && error instanceof DOMException);
  if (isException && Object.getPrototypeOf(error) !== Error.prototype) return WINDOW_FAILURE;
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
   * Calls a native command, typed both ways by the native command table: an unknown command, a
   * missing key or a value of the wrong type fails the type check, and so does reading a member
   * its answer does not declare. It rejects with the command's error sentence as it came; there is
   * no time-out and no retry. Commands that open a native dialog hold the dialog guard until they
   * settle or the window regains focus, whichever comes first.
   */
  invoke<C extends CommandName>(command: C, ...rest: InvokeArguments<C>): Promise<CommandResults[C]> {
    const native = this.native;
    if (!this.available || !native?.invoke) return Promise.reject(DESKTOP_ONLY.openDesktopApp);
    const args: object = rest[0] ?? {};
    type Answer = Promise<CommandResults[C]>;
    if (!GUARDED.has(command)) return native.invoke(command, args) as Answer;
    const release = this.guard.take();
    this.guard.releaseOnFocus(release);
    const call = Promise.resolve().then(() => native.invoke!(command, args) as Answer);
    call.then(release, release);
    return call;
  }

  /** Hears a native event, with the payload the event table declares; without a bridge nothing is ever heard. */
  listen<E extends EventName>(event: E, handler: (event: NativeEvent<EventPayloads[E]>) => void): Promise<Unlisten> {
    const native = this.native;
    if (!this.canListen || !native?.listen) return Promise.resolve(() => undefined);
    return native.listen(event, handler as (event: NativeEvent) => void);
  }
}
