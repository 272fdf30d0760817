// The page's bridge to the native side, as the shell injects it before any of the page's own
// scripts run. It defines the global object `__QOR__`:
//
//   __QOR__.invoke(command, args) -> Promise
//       resolves with the command's JSON result, rejects with its error sentence (a string);
//   __QOR__.listen(event, handler) -> Promise of an unlisten function
//       handler receives { event, payload } for every native event of that name.
//
// A call travels over the WebKit script message channel as [command, the arguments as JSON text];
// the native side replies with the JSON text of [true, result] or [false, message]: one string
// crosses between the processes, and the result keeps its members in the order the native side
// wrote them. Native events arrive through the event hook, with the payload as JSON text. Nothing
// here is imported by the page's own bundle.
import { BRIDGE_NAMES } from "../generated/commands";

/** A WebKit script message handler registered with replies: posting resolves with the reply. */
interface ReplyChannel {
  postMessage(message: [string, string]): Promise<unknown>;
}

export interface NativeEvent {
  event: string;
  payload: unknown;
}

export type EventHandler = (event: NativeEvent) => void;

export const NO_ANSWER = "The command ended without an answer.";

function channelOf(scope: object): ReplyChannel | undefined {
  const handlers = (scope as { webkit?: { messageHandlers?: Record<string, ReplyChannel | undefined> } }).webkit
    ?.messageHandlers;
  return handlers ? handlers[BRIDGE_NAMES.channel] : undefined;
}

/**
 * Defines the bridge on scope (the page's window), fixed so the page cannot replace it. Nothing
 * happens when scope already has one or when the shell's message channel is absent.
 */
export function installBridge(scope: object): void {
  if (Object.prototype.hasOwnProperty.call(scope, BRIDGE_NAMES.global)) return;
  const channel = channelOf(scope);
  if (!channel) return;
  const listeners = new Map<string, Map<number, EventHandler>>();
  let nextId = 1;

  function invoke(command: unknown, args?: unknown): Promise<unknown> {
    let text: string | undefined;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(String(error instanceof Error ? error.message : error));
    }
    // A function or a symbol has no JSON text: the native side then reads null.
    if (typeof text !== "string") text = "null";
    return channel!.postMessage([String(command), text]).then((replyText) => {
      let reply: unknown;
      try {
        reply = typeof replyText === "string" ? JSON.parse(replyText) : undefined;
      } catch {
        reply = undefined;
      }
      if (Array.isArray(reply) && reply[0] === true) return reply[1];
      throw Array.isArray(reply) ? reply[1] : NO_ANSWER;
    });
  }

  function listen(event: unknown, handler: EventHandler): Promise<() => void> {
    const name = String(event);
    const id = nextId++;
    let named = listeners.get(name);
    if (!named) {
      named = new Map();
      listeners.set(name, named);
    }
    named.set(id, handler);
    return Promise.resolve(function unlisten() {
      listeners.get(name)?.delete(id);
    });
  }

  function dispatch(event: string, payloadText: string): void {
    const named = listeners.get(event);
    if (!named) return;
    let payload: unknown;
    try {
      payload = JSON.parse(payloadText);
    } catch {
      return;
    }
    // A listener added or removed by a handler does not change this round.
    for (const handler of [...named.values()]) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  const fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(scope, BRIDGE_NAMES.global, { ...fixed, value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(scope, BRIDGE_NAMES.eventHook, { ...fixed, value: dispatch });
}
