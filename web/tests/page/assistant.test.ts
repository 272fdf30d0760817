// The Prompt Assistant drawer and Add Detail in headless Chromium against a scripted bridge and a
// fake clock: the model batch it accepts, a proposal that asks back, the requirement limit, the
// scene-changed rule, applying per-model prompts, the detail ranges, the refine loop's polling
// and reconnects, and the keyboard paths.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { ModelRecord, PromptAssistance, PromptProposal, RefineLoopReply } from "../../src/generated/commands";
import { models } from "../records";
import { DEFAULT_ANSWERS } from "./default-answers";
import { calls, setAnswer, settle, type Handlers } from "./mock-bridge";
import { focusedKey, shownToast, textOf, textsOf } from "./reads";
import { pageSession } from "./session";

const { open } = pageSession();

const imageModel = (displayName: string): Partial<ModelRecord> => ({
  displayName,
  available: true,
  kind: "image",
  requiresPrompt: true,
  runtimeCapability: { id: "qor-sdxl-snapdragon", version: "1" },
});
const MODELS = models({ "sdxl-a": imageModel("Alpha"), "sdxl-b": imageModel("Beta"), "sdxl-c": imageModel("Gamma") });
const ENGINES = { assistant: { models: [{ id: "caption-one", kind: "caption", label: "Caption One", available: true, reason: "" }], taggerAvailable: false, runtimeReason: "" } };

const fits = { status: "fits", encoders: [{ encoder: "clip-l", tokens: 12, limit: 77, truncated: false }] };
const proposal = (modelId: string, prompt: string, more: Partial<PromptProposal> = {}): PromptProposal => ({
  modelId,
  prompt,
  validation: fits,
  assistantModelId: "caption-one",
  originalPrompt: "a lighthouse at dusk",
  direction: "",
  capabilityNotes: [],
  ...more,
});
const assisted = (...proposals: PromptProposal[]): { result: PromptAssistance } => ({ result: { ok: true, requestId: "", assistance: { action: "improve", proposals } } });

function handlers(selected: string[], more: Handlers = {}): { handlers: Handlers; storage: Record<string, string> } {
  return {
    handlers: {
      get_models: { result: { models: MODELS } },
      get_style_engines: { result: ENGINES },
      ...more,
    },
    storage: { "qor-selected-models": JSON.stringify(selected), "qor-prompt-draft": "a lighthouse at dusk" },
  };
}

async function openDrawer(page: Page): Promise<void> {
  await expect.poll(() => textOf(page, "#modelReadyCount")).toBe("3 Ready");
  await page.click("#openAssistant");
  await page.clock.runFor(20);
  await expect.poll(() => textOf(page, "#assistantStatus")).toBe("Caption One is ready");
}

const notes = (page: Page) => textOf(page, "#assistantNotes");
const applyState = (page: Page) => page.evaluate(() => {
  const apply = document.getElementById("assistantApply") as HTMLButtonElement;
  return `${apply.textContent}|${apply.disabled ? "off" : "on"}`;
});

describe("Prompt Assistant", () => {
  it("opens on the Create prompt with the models, and refuses an incomplete batch", async () => {
    const page = await open(handlers(["sdxl-a", "sdxl-b", "sdxl-c"], { assist_prompt: assisted(proposal("sdxl-a", "one"), proposal("sdxl-b", "two")) }));
    await openDrawer(page);
    expect(await page.inputValue("#assistantWorkingPrompt")).toBe("a lighthouse at dusk");
    expect(await textOf(page, "#assistantModelSummary")).toBe("3 models: Alpha, Beta, Gamma");
    expect(await textOf(page, "#assistantPromptTokens")).toBe("~6 tokens");
    expect(await textOf(page, "#assistantProposalTokens")).toBe("~0 / 77 tokens");
    await expect.poll(() => focusedKey(page)).toBe("assistantWorkingPrompt");

    await page.click("[data-action='improve']");
    await expect.poll(() => notes(page)).toBe("Error: The assistant returned an incomplete model batch.");
    expect(await applyState(page)).toBe("Apply Prompt|off");
    const [call] = await calls(page, "assist_prompt");
    const request = call!.args.request as Record<string, unknown>;
    expect(request).toMatchObject({ action: "improve", prompt: "a lighthouse at dusk", negativePrompt: "", direction: "", models: ["sdxl-a", "sdxl-b", "sdxl-c"], modelAware: true, requirements: [], allowCreative: false, assistantModelId: "" });
    expect(request.modelInputs).toEqual({
      "sdxl-a": { negativePrompt: "", loras: [], generationSettings: {} },
      "sdxl-b": { negativePrompt: "", loras: [], generationSettings: {} },
      "sdxl-c": { negativePrompt: "", loras: [], generationSettings: {} },
    });
    expect(String(request.requestId)).toMatch(/^[0-9a-f-]{36}$/);
  });

  it("shows a proposal that asks back but never applies it", async () => {
    const clarify = proposal("sdxl-a", "a lighthouse at dusk, which coast?", { decision: "clarify", question: "Which coast do you mean?" });
    const page = await open(handlers(["sdxl-a", "sdxl-b"], { assist_prompt: assisted(proposal("sdxl-b", "beta text"), clarify) }));
    await openDrawer(page);
    await page.click("[data-action='critique']");
    await expect.poll(() => notes(page)).toBe("Please clarify before revising. · Which coast do you mean?");
    expect(await page.inputValue("#assistantProposal")).toBe("a lighthouse at dusk, which coast?");
    expect(await textsOf(page, "#assistantModelPreview option")).toEqual(["Alpha", "Beta"]);
    expect(await applyState(page)).toBe("Apply Model Prompts|off");
    expect(await textOf(page, "#assistantProposalTokens")).toBe("Fits selected model");
    expect(await textOf(page, "#assistantEncoderLine")).toBe("clip-l: 12 / 77");
    await page.click("#assistantApply", { force: true });
    expect(await page.isVisible("#assistantPanel")).toBe(true);
    expect(await page.inputValue("#promptInput")).toBe("a lighthouse at dusk");
  });

  it("refuses seventeen requirement lines before any request", async () => {
    const page = await open(handlers(["sdxl-a"]));
    await openDrawer(page);
    await page.fill("#assistantRequirements", Array.from({ length: 17 }, (_, n) => `phrase ${n}`).join("\n"));
    await page.click("[data-action='shorten']");
    await expect.poll(() => notes(page)).toBe("Error: Use at most 16 required phrases, each no longer than 300 characters.");
    expect(await calls(page, "assist_prompt")).toEqual([]);
  });

  it("applies model prompts as requested, once the scene is adapted again after an edit, and queues them", async () => {
    const page = await open(
      handlers(["sdxl-a", "sdxl-b"], {
        assist_prompt: assisted(proposal("sdxl-a", "alpha text"), proposal("sdxl-b", "beta text")),
        start_generation: { result: DEFAULT_ANSWERS.start_generation },
      }),
    );
    await openDrawer(page);
    await page.click("[data-action='improve']");
    await expect.poll(() => applyState(page)).toBe("Apply Model Prompts|on");
    await page.fill("#assistantWorkingPrompt", "a lighthouse at dawn");
    expect(await notes(page)).toBe("The scene requirements changed. Adapt the prompts again.");
    await page.fill("#assistantWorkingPrompt", "a lighthouse at dusk");
    expect(await applyState(page)).toBe("Apply Model Prompts|off");

    await page.click("[data-action='improve']");
    await expect.poll(() => applyState(page)).toBe("Apply Model Prompts|on");
    await page.selectOption("#assistantModelPreview", "1");
    expect(await page.inputValue("#assistantProposal")).toBe("beta text");
    await page.click("#assistantApply");
    await expect.poll(() => shownToast(page)).toBe("Model prompts applied");
    expect(await page.getAttribute("#assistantDrawer", "aria-hidden")).toBe("true");
    expect(await page.inputValue("#promptInput")).toBe("a lighthouse at dusk");
    await expect.poll(() => focusedKey(page)).toBe("openAssistant");

    await page.click("#queueButton");
    await expect.poll(async () => (await calls(page, "start_generation")).length).toBe(1);
    const request = (await calls(page, "start_generation"))[0]!.args.request as { sharedSceneBrief: string; modelQueue: { settings: Record<string, unknown> }[] };
    expect(request.sharedSceneBrief).toBe("a lighthouse at dusk");
    expect(request.modelQueue.map((entry) => [entry.settings.prompt, (entry.settings.promptAdaptation as Record<string, unknown>).reviewedPrompt])).toEqual([
      ["alpha text", "alpha text"],
      ["beta text", "beta text"],
    ]);
  });

  it("re-checks an edited proposal before it may be applied", async () => {
    const page = await open(handlers(["sdxl-a"], { assist_prompt: assisted(proposal("sdxl-a", "alpha text", { intentSuggestions: [{ kind: "literalText", text: "OPEN", evidence: "sign says OPEN" }] })) }));
    await openDrawer(page);
    await page.click("[data-action='improve']");
    await expect.poll(() => applyState(page)).toBe("Apply Prompt|on");
    expect(await textsOf(page, "#assistantSuggestionList strong")).toEqual(["Literal text"]);
    await page.fill("#assistantProposal", "alpha text, edited");
    expect(await textOf(page, "#assistantProposalTokens")).toBe("Edited · token fit needs rechecking");
    expect(await notes(page)).toBe("Your edited wording needs checking before applying.");
    expect(await applyState(page)).toBe("Apply Prompt|off");

    await setAnswer(page, "assist_prompt", { hold: true });
    await page.click("#assistantCheckEdited");
    expect(await notes(page)).toBe("Checking your edited wording…");
    await page.fill("#assistantProposal", "alpha text, edited twice");
    await settle(page, "assist_prompt", assisted(proposal("sdxl-a", "alpha text, edited")));
    await expect.poll(() => notes(page)).toBe("Error: Your wording changed during the check. Check it again.");
    expect(await applyState(page)).toBe("Apply Prompt|off");

    await page.fill("#assistantProposal", "alpha text, edited");
    await setAnswer(page, "assist_prompt", assisted(proposal("sdxl-a", "alpha text, edited")));
    await page.click("#assistantCheckEdited");
    await expect.poll(() => applyState(page)).toBe("Apply Prompt|on");
    const check = (await calls(page, "assist_prompt"))[2]!.args.request as Record<string, unknown>;
    expect(check).toMatchObject({ action: "improve", models: ["sdxl-a"], prompt: "a lighthouse at dusk", candidatePrompt: "alpha text, edited", negativePrompt: "", loras: [], generationSettings: {}, assistantModelId: "caption-one" });
    expect(await textsOf(page, "#assistantSuggestionList strong")).toEqual(["Literal text"]);

    await page.click("#assistantSuggestionList button");
    expect(await page.inputValue("#assistantRequirements")).toBe("OPEN");
    expect(await notes(page)).toBe("Requirement locked. Adapt again to check it in every model prompt.");
    expect(await applyState(page)).toBe("Apply Prompt|off");
  });

  it("cancels the assistance in flight when the drawer closes, and drops its late answer", async () => {
    const page = await open(handlers(["sdxl-a"], { assist_prompt: { hold: true } }));
    await openDrawer(page);
    await page.click("[data-action='improve']");
    expect(await notes(page)).toBe("Adapting for 1 selected model…");
    const requestId = ((await calls(page, "assist_prompt"))[0]!.args.request as Record<string, unknown>).requestId;
    await page.keyboard.press("Escape");
    expect(await page.getAttribute("#assistantDrawer", "aria-hidden")).toBe("true");
    expect((await calls(page, "cancel_prompt_assistance")).map((c) => c.args)).toEqual([{ requestId }]);
    await settle(page, "assist_prompt", assisted(proposal("sdxl-a", "late")));
    await page.click("#openAssistant");
    expect(await page.inputValue("#assistantProposal")).toBe("");
  });

  it("switches modes with the arrow keys, Home and End", async () => {
    const page = await open(handlers(["sdxl-a"]));
    await openDrawer(page);
    await page.focus("#assistantEditTab");
    await page.keyboard.press("ArrowRight");
    expect(await page.isVisible("#assistantRefinePanel")).toBe(true);
    expect(await focusedKey(page)).toBe("assistantRefineTab");
    await page.keyboard.press("ArrowRight");
    expect(await page.isVisible("#assistantEditPanel")).toBe(true);
    await page.keyboard.press("End");
    expect(await page.getAttribute("#assistantRefineTab", "aria-selected")).toBe("true");
    await page.keyboard.press("Home");
    expect(await page.getAttribute("#assistantEditTab", "aria-selected")).toBe("true");
  });
});

const checkedBoxes = (page: Page) => page.evaluate(() => [...document.querySelectorAll<HTMLInputElement>("#addDetailList input:checked")].map((box) => box.getAttribute("aria-label")));

describe("Add Detail", () => {
  it("names conflicting choices, and removes exactly what it inserted after edits", async () => {
    const page = await open(handlers(["sdxl-a"]));
    await openDrawer(page);
    await page.click("[data-action='detail']");
    expect(await focusedKey(page)).toBe("addDetailSearch");
    await page.click("#addDetailList details:has(> summary:text('Lighting')) > summary");
    await page.check("[aria-label='Soft light']");
    await page.click("#addDetailList details:has(> summary:text('Lighting')) .detail-more > summary");
    await page.check("[aria-label='Hard light']");
    expect(await textOf(page, "#addDetailAdvice")).toBe("Review combinations that may conflict: Soft light + Hard light.");
    expect(await textOf(page, "#addDetailSelection")).toBe("Selected: Soft light, Hard light");
    expect(await page.inputValue("#addDetailPreview")).toBe(
      "a lighthouse at dusk\nSoft, diffused light creates gentle shadows.\nDirect light creates sharply defined shadows.",
    );

    await page.fill("#addDetailPreview", "A lighthouse at dusk\nSoft, diffused glow creates gentle shadows.\nDirect light creates sharply defined shadows.");
    expect(await checkedBoxes(page)).toEqual(["Hard light"]);
    await page.uncheck("[aria-label='Hard light']");
    expect(await page.inputValue("#addDetailPreview")).toBe("A lighthouse at dusk\nSoft, diffused glow creates gentle shadows.");
    expect(await textOf(page, "#addDetailSelection")).toBe("No preset details selected.");
  });

  it("adds nothing for a phrase already there, disables both buttons past 4,000 characters, and applies", async () => {
    const page = await open({ ...handlers(["sdxl-a"]), storage: { "qor-selected-models": '["sdxl-a"]', "qor-prompt-draft": "PORTRAIT. WINDOW LIGHT ILLUMINATES THE SUBJECT." } });
    await openDrawer(page);
    await page.click("[data-action='detail']");
    await page.fill("#addDetailSearch", "rim");
    expect(await textsOf(page, "#addDetailList summary")).toEqual(["Lighting"]);
    expect(await page.isVisible("[aria-label='Rim light']")).toBe(true);
    await page.fill("#addDetailSearch", "window");
    await page.check("[aria-label='Window light']", { force: true }).catch(() => undefined);
    expect(await checkedBoxes(page)).toEqual([]);
    expect(await page.isDisabled("#addDetailApply")).toBe(true);

    await page.fill("#addDetailPreview", "x".repeat(4_001));
    expect(await page.isDisabled("#addDetailApply")).toBe(true);
    expect(await page.isDisabled("#addDetailCheck")).toBe(true);
    expect(await textOf(page, "#addDetailAdvice")).toBe("Keep the prompt within 4,000 characters.");

    await page.fill("#addDetailPreview", "portrait, window light, rim light");
    await page.click("#addDetailApply");
    await expect.poll(() => shownToast(page)).toBe("Selected details applied");
    expect(await page.inputValue("#promptInput")).toBe("portrait, window light, rim light");
    expect(await page.getAttribute("#assistantDrawer", "aria-hidden")).toBe("true");
  });

  it("checks the token fit per model and returns focus to its action on Escape", async () => {
    const page = await open(handlers(["sdxl-a", "sdxl-b"], { assist_prompt: assisted(proposal("sdxl-a", "measured text", { capabilityNotes: ["Reads 77 tokens."] })) }));
    await openDrawer(page);
    await page.click("[data-action='detail']");
    await page.click("#addDetailCheck");
    await expect.poll(() => textOf(page, "#addDetailFitResult")).toBe("Error: The desktop returned no verified model token result.");
    await setAnswer(page, "assist_prompt", { hold: true });
    await page.click("#addDetailCheck");
    expect(await textOf(page, "#addDetailFitResult")).toBe("Checking selected models…");
    await settle(page, "assist_prompt", assisted(proposal("sdxl-a", "measured text", { capabilityNotes: ["Reads 77 tokens."] })));
    await expect.poll(async () => (await calls(page, "assist_prompt")).length).toBe(4);
    await settle(page, "assist_prompt", assisted(proposal("sdxl-b", "a lighthouse at dusk")));
    await expect.poll(() => textsOf(page, "#addDetailFitResult .fit-line")).toEqual(["Alpha: Fits", "Beta: Fits"]);
    expect(await textsOf(page, "#addDetailFitResult .fit-note")).toEqual(["Reads 77 tokens."]);
    expect(await textsOf(page, "#addDetailFitResult .fit-measured")).toEqual(["measured text"]);
    const request = (await calls(page, "assist_prompt"))[2]!.args.request as Record<string, unknown>;
    expect(request).toMatchObject({ action: "improve", modelAware: true, models: ["sdxl-a"], prompt: "a lighthouse at dusk", candidatePrompt: "a lighthouse at dusk", assistantModelId: "manual-detail-check", allowCreative: false, requirements: [] });

    await page.focus("#addDetailSearch");
    await page.keyboard.press("Escape");
    expect(await page.isHidden("#addDetailPanel")).toBe(true);
    expect(await page.getAttribute("#assistantDrawer", "aria-hidden")).toBe("false");
    expect(await page.evaluate(() => (document.activeElement as HTMLElement).dataset.action)).toBe("detail");
  });
});

const loop = (state: string): RefineLoopReply => ({
  ok: true,
  loop: {
    sessionId: "refine-1",
    error: null,
    recovered: false,
    tracks: [
      {
        trackId: "t1",
        model: "sdxl-a",
        iteration: 2,
        cap: 5,
        state,
        prompt: "p1",
        pendingRevision: state === "awaiting-operator" ? "p2" : null,
        reasons: ["Too dark."],
        history: [{ iteration: 1, prompt: "p0", failed: ["focus", "light"] }],
      },
    ],
  },
});

describe("Generate & Refine", () => {
  it("starts without a cap when the field is empty, polls every 3 s and stops once finished", async () => {
    const page = await open(handlers(["sdxl-a"], { start_assistant_loop: { result: loop("generating") }, get_assistant_loop: { result: loop("generating") } }));
    await openDrawer(page);
    await page.click("#assistantRefineTab");
    await page.fill("#refineMaxIterations", "");
    await page.click("#startRefining");
    await expect.poll(() => textOf(page, "#refineState")).toBe("1 of 1 refining");
    expect((await calls(page, "start_assistant_loop"))[0]!.args).toEqual({ request: { assistantModelId: "", tracks: [{ model: "sdxl-a", prompt: "a lighthouse at dusk" }] } });
    expect(await textsOf(page, "#refineTracks strong")).toEqual(["Alpha · Iteration 2 of 5"]);
    expect(await page.isDisabled("#startRefining")).toBe(true);
    await page.clock.runFor(3_000);
    expect(await calls(page, "get_assistant_loop")).toHaveLength(1);
    await setAnswer(page, "get_assistant_loop", { result: loop("awaiting-operator") });
    await page.clock.runFor(3_000);
    await expect.poll(() => textsOf(page, "#refineTracks .refine-track-state")).toEqual(["Waiting for You"]);
    expect(await textsOf(page, "#refineTracks .summary")).toEqual(["Not shown: focus, light"]);
    await setAnswer(page, "accept_assistant_revision", { result: loop("converged") });
    await page.click("text=Continue with Revision");
    await expect.poll(() => textOf(page, "#refineState")).toBe("Finished");
    expect((await calls(page, "accept_assistant_revision"))[0]!.args).toEqual({ request: { sessionId: "refine-1", trackId: "t1", prompt: "p2" } });
    await page.clock.runFor(9_000);
    expect(await calls(page, "get_assistant_loop")).toHaveLength(2);
  });

  it("says a lost session could not be recovered, and makes no attempt while the drawer is closed", async () => {
    const page = await open(handlers(["sdxl-a"], { get_latest_assistant_loop: { result: { ...loop("generating"), recoveryPending: false } }, get_assistant_loop: { error: "The engine is restarting." } }));
    await openDrawer(page);
    await page.click("#assistantRefineTab");
    await expect.poll(() => textOf(page, "#refineState")).toBe("1 of 1 refining");
    await setAnswer(page, "get_latest_assistant_loop", { result: DEFAULT_ANSWERS.get_latest_assistant_loop });
    await page.clock.runFor(3_000);
    await expect.poll(() => textOf(page, "#refineState")).toBe("Reconnecting to saved Refine session…");
    await page.clock.runFor(1_500);
    await expect.poll(() => textOf(page, "#refineState")).toBe("The saved Refine session could not be recovered.");

    await setAnswer(page, "get_latest_assistant_loop", { error: "offline" });
    await page.click("#assistantRefineTab");
    await page.click("#assistantCancel", { force: true }).catch(() => undefined);
    await page.click(".drawer-close");
    const before = (await calls(page, "get_latest_assistant_loop")).length;
    await page.clock.runFor(30_000);
    expect(await calls(page, "get_latest_assistant_loop")).toHaveLength(before);
  });
});
