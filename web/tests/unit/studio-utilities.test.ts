// Style Studio's and Utilities' pure rules: which analyzer can run and what the screen says when
// none can, the text an analysis shows and saves, numeric settings, the order of the run
// button's reasons, when a mask may go, the published result, and the keyboard brush.
import { describe, expect, it } from "vitest";
import { breakdownPairs, observationOf, recreatedScene, resultText } from "../../src/studio/analysis-result";
import { analyzerChoice, analyzerLabel, assistantInfo, engineBox } from "../../src/studio/engines";
import { moveBrush } from "../../src/utilities/mask-editor";
import { maskStillNeeded, normaliseNumber, numberInRange, resultName, runBlocker, type RunConditions } from "../../src/utilities/rules";
import { galleryImage, outcome as ended, queueItem, statusDoc as doc } from "../records";

const caption = { id: "c1", kind: "caption", label: "Caption One", available: true, reason: "" };
const tagger = { id: "t1", kind: "tagger", label: "Tagger One", available: true, reason: "" };

describe("style engines", () => {
  it.each([
    { name: "both can run", models: [caption, tagger], stored: "", choice: "caption", box: null },
    { name: "only a tagger", models: [{ ...caption, available: false, reason: "" }, tagger], stored: "", choice: "tagger", box: null },
    {
      name: "a stored captioner that is gone",
      models: [{ ...tagger, available: false, reason: "Tagger runtime missing." }],
      stored: "c1",
      choice: "caption",
      box: { title: "The assistant cannot run", detail: "Tagger runtime missing." },
    },
    { name: "nothing installed", models: [], stored: "", choice: "caption", box: { title: "The assistant is not installed", detail: "Install an assistant package through Manage Models → Install AI Model Package." } },
  ])("$name", ({ models, stored, choice, box }) => {
    const info = assistantInfo({ models, taggerAvailable: models.some((m) => m.kind === "tagger" && m.available), runtimeReason: "" }, stored);
    expect(analyzerChoice(info, "caption")).toBe(choice);
    expect(engineBox(info)).toEqual(box);
  });

  it("falls back to the list's runtime reason and to plain labels", () => {
    const info = assistantInfo({ models: [{ ...caption, available: false }], runtimeReason: "The assistant runtime is not active.", taggerAvailable: false }, "");
    expect(engineBox(info)).toEqual({ title: "The assistant is not installed", detail: "The assistant runtime is not active." });
    const list = (models: (typeof caption)[]) => ({ models, runtimeReason: "", taggerAvailable: false });
    expect(engineBox(assistantInfo(list([{ ...caption, available: false }]), "c1"))).toEqual({ title: "The assistant cannot run", detail: "Its runtime is unavailable." });
    expect(analyzerLabel(assistantInfo(list([]), ""), "tagger")).toBe("Tagger");
    expect(analyzerLabel(assistantInfo(list([]), ""), "caption")).toBe("Assistant");
  });
});

describe("analysis results", () => {
  const observed = { observation: { details: { subject: " a kite ", visibleText: "", mood: "calm" } }, prompt: "p", description: "d" };
  it.each([
    { name: "observation texts", analysis: observed, text: "a kite\ncalm", breakdown: [["Subject", "a kite"], ["Mood", "calm"]], observation: true },
    { name: "the prompt", analysis: { prompt: "kite, sky", subject: "kite", mood: "" }, text: "kite, sky", breakdown: [["Subject", "kite"]], observation: false },
    { name: "the description", analysis: { observation: { details: { subject: "" } }, description: "a kite" }, text: "a kite", breakdown: [], observation: false },
  ])("shows $name", ({ analysis, text, breakdown, observation }) => {
    expect(resultText(analysis)).toBe(text);
    expect(breakdownPairs(analysis)).toEqual(breakdown);
    expect(observationOf(analysis) !== null).toBe(observation);
  });

  it("recreates a scene from the observation's texts in their fixed order", () => {
    expect(recreatedScene({ details: { mood: "calm", visibleText: "OPEN", subject: "a shop", palette: " " } })).toBe("a shop\ncalm\nOPEN");
    expect(recreatedScene({ details: {} })).toBe("");
  });
});

describe("utility settings", () => {
  const field = { min: 1, max: 4, default: 2 };
  it.each([
    { raw: "9", field, value: 4, valid: false },
    { raw: "0.5", field, value: 1, valid: false },
    { raw: "3", field, value: 3, valid: true },
    { raw: "", field, value: 2, valid: false },
    { raw: "abc", field: { min: 1 }, value: 1, valid: false },
    { raw: "", field: {}, value: 0, valid: false },
    { raw: "-7", field: { max: 10 }, value: -7, valid: true },
  ])("$raw with $field gives $value", ({ raw, field: f, value, valid }) => {
    expect(normaliseNumber(raw, f)).toBe(value);
    expect(numberInRange(raw, f)).toBe(valid);
  });

  it("names the first unmet condition in order", () => {
    const all: RunConditions = { toolAvailable: false, sourceHeld: false, storageReady: false, queueActive: true, runUnfinished: true, descriptionMissing: true, maskMissing: true, settingsValid: false };
    const titles: string[] = [];
    const met: (keyof RunConditions)[] = ["toolAvailable", "sourceHeld", "storageReady", "queueActive", "runUnfinished", "descriptionMissing", "maskMissing", "settingsValid"];
    const state = { ...all };
    for (const key of met) {
      titles.push(runBlocker(state));
      (state as Record<string, boolean>)[key] = key === "toolAvailable" || key === "sourceHeld" || key === "storageReady" || key === "settingsValid";
    }
    titles.push(runBlocker(state));
    expect(titles).toEqual([
      "Choose an installed, ready utility.",
      "Choose a source image.",
      "Created-media storage must be ready before running a utility.",
      "Wait for the active queue to finish before running a utility.",
      "Wait for this utility to finish publishing its result.",
      "Describe the masked edit before running this utility.",
      "Paint at least one edit area before running this utility.",
      "Enter utility settings within the shown ranges.",
      "",
    ]);
  });
});

describe("mask release", () => {
  const outcome = (status: string) => ({ terminalOutcomes: [ended({ runId: "r1", status })] });
  const request = (ids: Record<string, string>) => ({ model: "upscale", prompt: "", ...ids });
  it.each([
    { name: "no status document", status: null, needed: true },
    { name: "an idle queue without an outcome", status: doc(), needed: false },
    { name: "a recovering queue", status: doc({ status: "recovering" }), needed: true },
    { name: "an unfinished queue item", status: doc({ queueItems: [queueItem({ status: "queued" })] }), needed: true },
    { name: "a complete run", status: doc({ status: "running", ...outcome("complete") }), needed: false },
    { name: "a failed run the queue can retry", status: doc({ status: "failed", retryAvailable: true, request: request({ _runId: "r1" }), ...outcome("failed") }), needed: true },
    { name: "a cancelled run the recovery retries", status: doc({ recoveryPending: true, request: request({ runId: "r1" }), ...outcome("cancelled") }), needed: true },
    { name: "a failed run while another run may retry", status: doc({ retryAvailable: true, request: request({ _runId: "r2", runId: "r1" }), ...outcome("failed") }), needed: false },
  ])("$name: needed $needed", ({ status, needed }) => {
    expect(maskStillNeeded(status, "r1")).toBe(needed);
  });

  it("finds the newest published result of the run and tool", () => {
    const status = doc({
      gallery: [
        galleryImage({ name: "a.png", runId: "r1", modelId: "tool", stamp: 2 }),
        galleryImage({ name: "b.png", runId: "r1", modelId: "tool", stamp: 1 }),
        galleryImage({ name: "c.png", runId: "r1", modelId: "other", stamp: 9 }),
      ],
      terminalOutcomes: [ended({ runId: "r2", status: "complete", name: "d.png" })],
    });
    expect(resultName(status, "r1", "tool")).toBe("a.png");
    expect(resultName(status, "r2", "tool")).toBe("d.png");
    expect(resultName(doc({ terminalOutcomes: [ended({ runId: "r3", status: "failed", name: "e.png" })] }), "r3", "tool")).toBe("");
  });
});

describe("keyboard brush", () => {
  it("moves by half the brush, at least 4 pixels, and stays on the canvas", () => {
    expect(moveBrush(256, 1, 32)).toBe(272);
    expect(moveBrush(256, -1, 4)).toBe(252);
    expect(moveBrush(2, -1, 96)).toBe(0);
    expect(moveBrush(500, 1, 96)).toBe(511);
  });
});
