import { afterEach, describe, expect, it, vi } from "vitest";
import { installBridge, NO_ANSWER, type NativeEvent } from "../../src/injected/install-bridge";

type Global = {
  invoke: (command: unknown, args?: unknown) => Promise<unknown>;
  listen: (event: unknown, handler: (event: NativeEvent) => void) => Promise<() => void>;
};
type Scope = { __QOR__?: Global; __QOR_EVENT__?: (event: string, payloadText: string) => void };

/** A window with the shell's reply channel; each post answers with the next scripted reply. */
function windowWithChannel(...replies: unknown[]) {
  const posted: unknown[] = [];
  const postMessage = (message: unknown) => {
    posted.push(message);
    const reply = replies.shift();
    // The shell answers with JSON text; anything else is passed as it is.
    return Promise.resolve(Array.isArray(reply) ? JSON.stringify(reply) : reply);
  };
  const scope = { webkit: { messageHandlers: { qor: { postMessage } } } } as Scope & object;
  installBridge(scope);
  return { scope, posted, bridge: scope.__QOR__!, dispatch: scope.__QOR_EVENT__! };
}

afterEach(() => vi.restoreAllMocks());

describe("injected bridge", () => {
  it("posts the command with its arguments as JSON text and answers with the native reply", async () => {
    const { bridge, posted } = windowWithChannel([true, { enabled: true, b: 1, a: 2 }], [false, "Nothing is running."], 42, [false], "[true,");
    const answer = await bridge.invoke("set_visual_privacy", { enabled: true });
    expect(JSON.stringify(answer)).toBe('{"enabled":true,"b":1,"a":2}');
    await expect(bridge.invoke("cancel_generation")).rejects.toBe("Nothing is running.");
    await expect(bridge.invoke("get_models", () => 1)).rejects.toBe(NO_ANSWER);
    await expect(bridge.invoke("get_runs", {})).rejects.toBeUndefined();
    await expect(bridge.invoke("get_status")).rejects.toBe(NO_ANSWER);
    // No arguments are an empty object; a value without JSON text is null.
    expect(posted).toEqual([
      ["set_visual_privacy", '{"enabled":true}'],
      ["cancel_generation", "{}"],
      ["get_models", "null"],
      ["get_runs", "{}"],
      ["get_status", "{}"],
    ]);
  });

  it("refuses arguments that have no JSON text without posting anything", async () => {
    const { bridge, posted } = windowWithChannel();
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    await expect(bridge.invoke("start_generation", { request: cyclic })).rejects.toMatch(/circular/i);
    await expect(bridge.invoke("start_generation", { request: 1n })).rejects.toMatch(/BigInt/);
    expect(posted).toEqual([]);
  });

  it("hands native events to the listeners of that name until they unlisten", async () => {
    const { bridge, dispatch } = windowWithChannel();
    const seen: string[] = [];
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const unlisten = await bridge.listen("close-blocked", (e) => seen.push(`first ${e.event} ${JSON.stringify(e.payload)}`));
    await bridge.listen("close-blocked", () => {
      throw new Error("handler failed");
    });
    await bridge.listen("close-blocked", (e) => seen.push(`third ${JSON.stringify(e.payload)}`));
    await bridge.listen("visual-privacy-changed", () => seen.push("other"));

    dispatch("close-blocked", '"An operation is still finishing."');
    // A payload that is not JSON reaches no one; an event nobody hears is dropped.
    dispatch("close-blocked", "not json");
    dispatch("unheard", "{}");
    unlisten();
    unlisten();
    dispatch("close-blocked", '{"a":[1]}');

    expect(seen).toEqual([
      'first close-blocked "An operation is still finishing."',
      'third "An operation is still finishing."',
      'third {"a":[1]}',
    ]);
    expect(error).toHaveBeenCalledTimes(2);
  });

  it("fixes itself on the window so the page cannot replace it", () => {
    const { scope, bridge } = windowWithChannel();
    expect(Object.isFrozen(bridge)).toBe(true);
    expect(Object.keys(scope)).toEqual(["webkit"]);
    // Modules run in strict mode, where writing a fixed property throws.
    expect(() => ((scope as { __QOR__: unknown }).__QOR__ = {})).toThrow(TypeError);
    expect(() => Object.defineProperty(scope, "__QOR_EVENT__", { value: () => undefined })).toThrow(TypeError);
    expect(scope.__QOR__).toBe(bridge);
  });

  it("stays away from a window without the shell's channel or with a bridge of its own", () => {
    const plain: Scope = {};
    installBridge(plain);
    expect(plain).toEqual({});

    const own = { invoke: () => Promise.resolve(1) };
    const taken = { __QOR__: own, webkit: { messageHandlers: { qor: { postMessage: () => Promise.resolve() } } } };
    installBridge(taken);
    expect(taken.__QOR__).toBe(own);
    expect("__QOR_EVENT__" in taken).toBe(false);
  });
});
