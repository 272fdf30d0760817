// A scripted stand-in for the shell's injected bridge: a handler table says how each command
// answers, every call is logged, and tests raise native events at will. Installed before the
// page's script runs; without it the page runs as in a plain browser (no bridge). Answers and
// event payloads are typed by the native command table: a fixture its record would not take
// fails the type check. A command the test does not script answers its default (default-answers.ts).
import type { BrowserContext, Page } from "playwright-core";
import type { CommandName, CommandResults, EventName, EventPayloads } from "../../src/generated/commands";
import { DEFAULT_ANSWERS } from "./default-answers";

/** How a command answers: with a value of its record, with an error sentence, or not until the test says so. */
export type Answer<C extends CommandName> = { result: CommandResults[C] } | { error: string } | { hold: true };

/** The scripted answers, by command. */
export type Handlers = { [C in CommandName]?: Answer<C> };

type AnyAnswer = { result: unknown } | { error: string } | { hold: true };

export type Call = { command: string; args: Record<string, unknown> };

export interface MockState {
  handlers: Record<string, AnyAnswer>;
  calls: Call[];
  listening: string[];
  /** Events whose listener was removed again, in order. */
  unlistened: string[];
  held: Record<string, { resolve: (value: unknown) => void; reject: (error: unknown) => void }[]>;
  emit: (event: string, payload: unknown) => void;
}

type Setup = { handlers: Record<string, AnyAnswer>; defaults: Record<string, unknown>; storage: Record<string, string> };

function installMock(setup: Setup): void {
  // Seed the page's local storage once per context, as a previous session would have left it.
  if (!sessionStorage.getItem("__mockSeeded")) {
    sessionStorage.setItem("__mockSeeded", "1");
    for (const [key, value] of Object.entries(setup.storage)) localStorage.setItem(key, value);
  }
  const listeners = new Map<string, ((event: { event: string; payload: unknown }) => void)[]>();
  const state: MockState = {
    handlers: setup.handlers,
    calls: [],
    listening: [],
    unlistened: [],
    held: {},
    emit: (event, payload) => {
      for (const handler of listeners.get(event) ?? []) handler({ event, payload });
    },
  };
  (window as unknown as { __mock: MockState }).__mock = state;
  (window as unknown as { __QOR__: unknown }).__QOR__ = Object.freeze({
    invoke(command: string, args?: Record<string, unknown>) {
      state.calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) });
      // A name outside the table is refused as the shell refuses it.
      if (!Object.hasOwn(setup.defaults, command)) return Promise.reject(`Command ${command} not found`);
      const answer = state.handlers[command] ?? { result: structuredClone(setup.defaults[command]) };
      if ("error" in answer) return Promise.reject(answer.error);
      if ("hold" in answer) {
        return new Promise((resolve, reject) => (state.held[command] ??= []).push({ resolve, reject }));
      }
      // A copy, as every call brings a new answer: the page may keep and change what it got.
      return Promise.resolve(structuredClone(answer.result));
    },
    listen(event: string, handler: (event: { event: string; payload: unknown }) => void) {
      state.listening.push(event);
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return Promise.resolve(() => {
        listeners.set(event, (listeners.get(event) ?? []).filter((listener) => listener !== handler));
        state.unlistened.push(event);
      });
    },
  });
}

function seedOnly(storage: Record<string, string>): void {
  if (!sessionStorage.getItem("__mockSeeded")) {
    sessionStorage.setItem("__mockSeeded", "1");
    for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
  }
}

const CLOCK_START = Date.UTC(2030, 0, 1);

export interface OpenOptions {
  /** Command answers; unlisted commands answer their default. */
  handlers?: Handlers;
  /** Local storage as the page finds it. */
  storage?: Record<string, string>;
  /** Run as in a plain browser, without the bridge. */
  noBridge?: boolean;
}

/** Opens the page with the mock bridge and a fake clock (timers run only when the test says). */
export async function openPage(context: BrowserContext, origin: string, options: OpenOptions = {}): Promise<Page> {
  const storage = options.storage ?? {};
  if (options.noBridge) await context.addInitScript(seedOnly, storage);
  else {
    const setup: Setup = { handlers: (options.handlers ?? {}) as Record<string, AnyAnswer>, defaults: DEFAULT_ANSWERS, storage };
    await context.addInitScript(installMock, setup);
  }
  const page = await context.newPage();
  // Time stands still from here on: only runFor and friends move it. The clock starts well before
  // the pause, as it runs meanwhile: a loaded machine can take more than a second between the two
  // (nothing is loaded yet, so no timer fires on the way).
  await page.clock.install({ time: CLOCK_START - 600_000 });
  await page.clock.pauseAt(CLOCK_START + 1_000);
  await page.goto(origin + "/");
  await page.waitForLoadState("load");
  return page;
}

export const calls = (page: Page, command?: CommandName): Promise<Call[]> =>
  page.evaluate(
    (name) => (window as unknown as { __mock: MockState }).__mock.calls.filter((c) => !name || c.command === name),
    command,
  );

export const setAnswer = <C extends CommandName>(page: Page, command: C, answer: Answer<C>): Promise<void> =>
  page.evaluate(([name, value]) => void ((window as unknown as { __mock: MockState }).__mock.handlers[name as string] = value as AnyAnswer), [command, answer] as const);

/** The events listened to, and those whose listener was removed again. */
export const listeners = (page: Page): Promise<{ listening: string[]; unlistened: string[] }> =>
  page.evaluate(() => {
    const { listening, unlistened } = (window as unknown as { __mock: MockState }).__mock;
    return { listening: [...listening], unlistened: [...unlistened] };
  });

export const emit = <E extends EventName>(page: Page, event: E, payload: EventPayloads[E]): Promise<void> => emitAny(page, event, payload);

/** Raises an event with a payload its record would not take, to show what the page makes of it. */
export const emitAny = (page: Page, event: EventName, payload: unknown): Promise<void> =>
  page.evaluate(([name, value]) => (window as unknown as { __mock: MockState }).__mock.emit(name as string, value), [event, payload] as const);

/** Settles the oldest held call of a command. */
export const settle = <C extends CommandName>(page: Page, command: C, outcome: { result: CommandResults[C] } | { error: string }): Promise<void> =>
  page.evaluate(
    ([name, value]) => {
      const held = (window as unknown as { __mock: MockState }).__mock.held[name as string]!.shift()!;
      const answer = value as { result: unknown } | { error: string };
      if ("error" in answer) held.reject(answer.error);
      else held.resolve(answer.result);
    },
    [command, outcome] as const,
  );
