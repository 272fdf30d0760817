// The Prompt Assistant's pure rules: the stretches Add Detail keeps through edits, the advice
// line, the requirements field, the model batch, what makes a proposal applicable, and the refine
// loop's state line.
import { describe, expect, it } from "vitest";
import { adviceLine, DetailText, matchesSearch, selectionLine } from "../../src/assistant/detail-text";
import { DETAIL_CATEGORIES, DETAIL_VOCABULARY } from "../../src/assistant/detail-vocabulary";
import { checkBatch, checkedProposal, editedProposal, isAcceptable, parseRequirements, proposalEncoderLine, proposalNotes } from "../../src/assistant/proposals";
import type { PromptFit, PromptProposal } from "../../src/generated/commands";
import { loopOf, recoveryPendingOf, stateLine } from "../../src/assistant/refine-model";

const phrase = (id: string) => DETAIL_VOCABULARY.find((entry) => entry.id === id)!.phrase;

describe("detail vocabulary", () => {
  it("holds 34 entries in seven categories, ids unique", () => {
    expect(DETAIL_VOCABULARY).toHaveLength(34);
    expect(DETAIL_CATEGORIES.map((category) => category.id)).toEqual(["framing", "lighting", "focus", "color", "mood", "texture", "style"]);
    expect(new Set(DETAIL_VOCABULARY.map((entry) => entry.id)).size).toBe(34);
    expect(DETAIL_VOCABULARY.filter((entry) => entry.common)).toHaveLength(23);
  });

  it("searches label, group, description and phrase", () => {
    const found = (query: string) => DETAIL_VOCABULARY.filter((entry) => matchesSearch(entry, query)).map((entry) => entry.id);
    expect(found("  RIM ")).toEqual(["lighting-rim"]);
    expect(found("portrait setups")).toEqual(["lighting-rembrandt", "lighting-split"]);
  });
});

describe("detail text", () => {
  it("appends each phrase on its own line and refuses a phrase already there in any case", () => {
    const text = new DetailText("a harbour");
    expect(text.add("lighting-soft", phrase("lighting-soft"))).toBe(true);
    expect(text.range("lighting-soft")).toEqual({ start: 9, end: 9 + 1 + phrase("lighting-soft").length });
    expect(text.add("lighting-soft", phrase("lighting-soft"))).toBe(false);
    const shouting = new DetailText(`A HARBOUR. ${phrase("mood-quiet").toUpperCase()}`);
    expect(shouting.add("mood-quiet", phrase("mood-quiet"))).toBe(false);
    const empty = new DetailText("");
    empty.add("mood-quiet", phrase("mood-quiet"));
    expect(empty.text).toBe(phrase("mood-quiet"));
    const ended = new DetailText("scene\n");
    ended.add("mood-quiet", phrase("mood-quiet"));
    expect(ended.text).toBe(`scene\n${phrase("mood-quiet")}`);
  });

  it.each([
    { name: "typing before every phrase shifts them", edit: (t: string) => `Big ${t}`, kept: ["a", "b"], removeB: "Big base\nAAA" },
    { name: "editing inside the first forgets only it", edit: (t: string) => t.replace("AAA", "AxA"), kept: ["b"], removeB: "base\nAxA" },
    { name: "typing after every phrase keeps them", edit: (t: string) => `${t} end`, kept: ["a", "b"], removeB: "base\nAAA end" },
    { name: "an identical text changes nothing", edit: (t: string) => t, kept: ["a", "b"], removeB: "base\nAAA" },
  ])("a free edit: $name", ({ edit, kept, removeB }) => {
    const text = new DetailText("base");
    text.add("a", "AAA");
    text.add("b", "BBB");
    text.edit(edit(text.text));
    expect(text.ids()).toEqual(kept);
    text.remove("b");
    expect(text.text).toBe(removeB);
  });

  it("moves later stretches back when one is removed", () => {
    const text = new DetailText("base");
    text.add("a", "AAA");
    text.add("b", "BBB");
    text.remove("a");
    expect(text.text).toBe("base\nBBB");
    expect(text.range("b")).toEqual({ start: 4, end: 8 });
  });

  it("advises on length first, then on conflicting groups in vocabulary order", () => {
    const text = new DetailText("scene");
    expect(adviceLine(text)).toBe("Check that these choices agree with your original scene.");
    for (const id of ["color-mono", "lighting-hard", "color-warm", "lighting-soft"]) text.add(id, phrase(id));
    expect(adviceLine(text)).toBe("Review combinations that may conflict: Soft light + Hard light; Warm palette + Black and white.");
    expect(selectionLine(text)).toBe("Selected: Soft light, Hard light, Warm palette, Black and white");
    text.edit("x".repeat(4_001));
    expect(adviceLine(text)).toBe("Keep the prompt within 4,000 characters.");
    expect(selectionLine(text)).toBe("No preset details selected.");
  });
});

describe("requirements", () => {
  it("trims, drops blanks and repeats, and refuses more than 16 lines or a line over 300 characters", () => {
    expect(parseRequirements(" red door \n\n\r\nred door\nOPEN sign ")).toEqual(["red door", "OPEN sign"]);
    expect(parseRequirements(Array.from({ length: 16 }, (_, n) => `line ${n}`).join("\n"))).toHaveLength(16);
    const refusal = "Use at most 16 required phrases, each no longer than 300 characters.";
    expect(() => parseRequirements(Array.from({ length: 17 }, (_, n) => `line ${n}`).join("\n"))).toThrow(refusal);
    expect(() => parseRequirements("x".repeat(301))).toThrow(refusal);
  });
});

const fits: PromptFit = { status: "fits", encoders: [{ encoder: "t5", tokens: 40, limit: 512, truncated: false }, { encoder: "clip-l", tokens: 80, limit: 77, truncated: true }] };
const proposal = (modelId: string | null, more: Partial<PromptProposal> = {}): PromptProposal => ({
  modelId,
  prompt: `${modelId} prompt`,
  validation: fits,
  assistantModelId: "helper",
  originalPrompt: "",
  direction: "",
  capabilityNotes: [],
  ...more,
});
const answerOf = (...proposals: PromptProposal[]) => ({ ok: true, requestId: "r", assistance: { action: "improve", proposals } });

describe("model batch", () => {
  it.each([
    { name: "one proposal short", answer: [proposal("a")], error: "The assistant returned an incomplete model batch." },
    { name: "a repeated model", answer: [proposal("a"), proposal("a")], error: "The assistant returned an incomplete model batch." },
    { name: "a proposal for no model", answer: [proposal("a"), proposal(null)], error: "The assistant returned no usable model prompt." },
    { name: "a blank prompt", answer: [proposal("b"), proposal("a", { prompt: "  " })], error: "The assistant returned no usable model prompt." },
    { name: "an unselected model", answer: [proposal("a"), proposal("c")], error: "The assistant returned no usable model prompt." },
  ])("refuses $name", ({ answer, error }) => {
    expect(() => checkBatch(answer, ["a", "b"])).toThrow(error);
  });

  it("returns the proposals in selection order", () => {
    expect(checkBatch([proposal("b"), proposal("a")], ["a", "b"]).map((p) => p.modelId)).toEqual(["a", "b"]);
  });

  it.each([
    { name: "one for the model", answer: answerOf(proposal("a")), found: true },
    { name: "none", answer: answerOf(), found: false },
    { name: "one for another model", answer: answerOf(proposal("b"), proposal("a")), found: false },
    { name: "a blank prompt", answer: answerOf(proposal("a", { prompt: " " })), found: false },
  ])("checks an edited text only against $name", ({ answer, found }) => {
    expect(checkedProposal(answer, "a") !== null).toBe(found);
  });
});

describe("proposals", () => {
  it.each([
    { name: "a fitting proposal", more: {}, acceptable: true },
    { name: "a question back", more: { decision: "clarify" }, acceptable: false },
    { name: "a truncated fit", more: { validation: { ...fits, status: "truncated" } }, acceptable: false },
    { name: "a conflict", more: { conflicts: ["Day and night both asked for."] }, acceptable: false },
    { name: "an empty conflict list", more: { conflicts: [] }, acceptable: true },
  ])("$name is applicable: $acceptable", ({ more, acceptable }) => {
    expect(isAcceptable(checkBatch([proposal("a", more)], ["a"])[0]!)).toBe(acceptable);
  });

  it("holds an edited text unapplicable until it is checked again", () => {
    expect(isAcceptable(editedProposal(checkBatch([proposal("a")], ["a"])[0]!, "a new text"))).toBe(false);
  });

  it("joins the notes and names every encoder", () => {
    expect(proposalNotes(checkBatch([proposal("a", { decision: "keep", reason: "Already clear.", issues: ["Long."], conflicts: [{ text: "Two times of day." }] })], ["a"])[0]!)).toBe(
      "No changes needed. · Already clear. · Long. · Two times of day.",
    );
    expect(proposalNotes(checkBatch([proposal("a")], ["a"])[0]!)).toBe("Review this model’s proposed prompt before applying.");
    expect(proposalEncoderLine(fits)).toBe("t5: 40 / 512 · clip-l: 80 / 77 — truncated");
  });

  it("forgets what the assistant said about a text the user edited", () => {
    const [shown] = checkBatch([proposal("a", { decision: "keep", reason: "r", question: "q", omittedDetails: [], addedStyleDetails: [], intentSuggestions: [{}], profileId: "p" })], ["a"]);
    expect(editedProposal(shown!, "new")).toEqual({ modelId: "a", prompt: "new", assistantModelId: "helper", originalPrompt: "", direction: "", capabilityNotes: [], intentSuggestions: [{}], profileId: "p" });
  });
});

describe("refine loop state line", () => {
  const loop = (states: string[], more: Record<string, unknown> = {}) => loopOf({ loop: { sessionId: "s", tracks: states.map((state) => ({ state })), ...more } })!;
  it.each([
    { name: "an error wins", value: loop(["generating"], { error: "The judge stopped." }), line: "The judge stopped." },
    { name: "a track waiting for the queue", value: loop(["waiting-retry", "generating"]), line: "Recovered · Retry the interrupted queue from Generation Log" },
    { name: "a recovered loop", value: loop(["judging", "converged"], { recovered: true }), line: "Recovered · 1 of 2 refining" },
    { name: "working tracks", value: loop(["rewriting", "capped", "awaiting-operator"]), line: "2 of 3 refining" },
    { name: "only finished tracks", value: loop(["stopped", "failed"]), line: "Finished" },
  ])("$name", ({ value, line }) => {
    expect(stateLine(value)).toBe(line);
  });
});

describe("a refine loop as it arrives", () => {
  it("reads what an engine left out as its record's neutral values, with the last step's failures", () => {
    const loop = loopOf({ ok: true, loop: { sessionId: "s", error: null, tracks: [{ state: "judging", pendingRevision: null, history: [{ failed: ["eyes"] }, { iteration: 2, failed: ["hands"] }] }] } });
    expect(loop).toEqual({
      sessionId: "s",
      error: "",
      recovered: false,
      tracks: [{ trackId: "", model: "", iteration: "0", cap: "0", state: "judging", failed: ["hands"], reasons: [], prompt: "", pendingRevision: "" }],
    });
  });

  it.each([{ ok: true, loop: null, recoveryPending: true }, {}, null])("finds no loop in %j", (answer) => {
    expect(loopOf(answer)).toBeNull();
  });

  it("hears a pending recovery only when the newest loop's answer says so", () => {
    expect([{ ok: true, loop: null, recoveryPending: true }, { ok: true, loop: null }, null].map(recoveryPendingOf)).toEqual([true, false, false]);
  });
});
