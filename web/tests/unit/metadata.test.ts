// Image metadata as the details panels show it: values as text, dates from a record or an item
// stamp, the LoRA text with aliases, the prompt adaptation's facts and encoder texts, the three
// panel models, and the media viewer's entries and stepping.
import { describe, expect, it } from "vitest";
import { adaptationFacts, validationText } from "../../src/media/adaptation-facts";
import { formatBytes } from "../../src/media/byte-size";
import { archiveViewerModel, compareDetails, createPanelModel, NO_RECORD_NOTE, OLDER_IMAGE_NOTE } from "../../src/media/metadata-models";
import { cut, loraText, metadataDate, modelIdentity, valueText } from "../../src/media/metadata-text";
import { cycleViewer, describeViewer, viewerEntries } from "../../src/media/viewer-model";
import { mediaMetadata, models as modelList } from "../records";

const noAlias = () => "";
const local = (ms: number) => new Date(ms).toLocaleString();

describe("values, dates and LoRA names", () => {
  it.each([
    [undefined, ""],
    [null, ""],
    ["", ""],
    [true, "Yes"],
    [false, "No"],
    [{ a: 1 }, '{"a":1}'],
    [[1, "b"], '[1,"b"]'],
    [7.5, "7.5"],
    [0, "0"],
    ["euler", "euler"],
  ])("%j reads %j", (value, shown) => {
    expect(valueText(value)).toBe(shown);
  });

  it("reads a generatedAt text in the user's locale, an unparsable one as it stands, else the item stamp in nanoseconds", () => {
    expect(metadataDate("2030-01-02T03:04:05Z", 5)).toBe(local(Date.UTC(2030, 0, 2, 3, 4, 5)));
    expect(metadataDate("yesterday-ish")).toBe("yesterday-ish");
    expect(metadataDate(undefined, 1_700_000_000_000_000_000)).toBe(local(1_700_000_000_000));
    expect(metadataDate(undefined, 0)).toBe("");
    expect(metadataDate(undefined, -5)).toBe("");
    expect(metadataDate(42, "12")).toBe("");
  });

  it("cuts texts by characters without splitting one", () => {
    expect(cut("abcdef", 3)).toBe("abc");
    expect(cut("😀😀😀", 2)).toBe("😀😀");
    expect(cut(12, 3)).toBe("");
  });

  it("names LoRAs by alias or label, drops repeats and empty names, and falls back to the settings", () => {
    const alias = (id: string) => (id === "ink-1" ? "  My Ink  " : "");
    const record = {
      loras: [
        { installationId: "ink-1", loraId: "ink-wash" },
        { installationId: "ink-1", loraId: "ink-wash" },
        { installationId: "paper-2", loraId: "paper_texture_lora" },
        "film_grain.qorlora",
        "",
        7,
      ],
    };
    expect(loraText(record, alias)).toBe("My Ink, Paper Texture LoRA, Film Grain");
    expect(loraText({ settings: { lora: "soft-light" } }, noAlias)).toBe("Soft Light");
    expect(loraText({ settings: { loras: [], lora: "ignored" } }, noAlias)).toBe("");
    expect(loraText({}, noAlias)).toBe("");
  });

  it("names the model by the installed display name and shows the original only when it differs", () => {
    const models = modelList({ gradient: { displayName: "Gradient", name: "Stand-in Gradient" } });
    expect(modelIdentity({ modelId: "gradient" }, models).facts).toEqual([
      { label: "Model", text: "Gradient" },
      { label: "Original Model", text: "Stand-in Gradient" },
    ]);
    expect(modelIdentity({ modelId: "gone", modelDisplayName: "Old Name", modelName: "Old Name" }, models).facts).toEqual([{ label: "Model", text: "Old Name" }]);
    expect(modelIdentity({}, models).model).toBe("Model");
  });

  it.each([
    [512, "512 bytes"],
    [3 * 1024 ** 2 + 200_000, "3.2 MB"],
    [5 * 1024 ** 3, "5.00 GB"],
  ])("%d bytes read %s", (bytes, shown) => {
    expect(formatBytes(bytes)).toBe(shown);
  });
});

describe("prompt adaptation facts", () => {
  const encoder = (name: unknown, tokens: unknown, limit: unknown, truncated = false) => ({ encoder: name, tokens, limit, truncated });

  it.each([
    [{ status: "fits", encoders: [encoder("clip-l", 40, 77)] }, "Fit recorded · clip-l: 40 / 77"],
    [{ status: "truncated", encoders: [encoder("t5", 600, 512, true), encoder("clip-l", 77, 77)] }, "Truncation recorded · t5: 600 / 512 (truncated) · clip-l: 77 / 77"],
    [{ status: "fits", encoders: [encoder("clip-l", -1, 77), encoder("t5", 1.5, 512), encoder("", 3, 77), encoder("x", 3, 0)] }, "Unavailable (incomplete saved evidence)"],
    [{ status: "unavailable", encoders: [] }, "Unavailable"],
    [{ status: "maybe", encoders: [encoder("clip-l", 1, 77)] }, "Unavailable"],
    [undefined, "Unavailable"],
    [{ status: "fits", encoders: [1, 2, 3, 4, 5].map((n) => encoder(`e${n}`, n, 77)) }, "Fit recorded · e1: 1 / 77 · e2: 2 / 77 · e3: 3 / 77 · e4: 4 / 77"],
    [{ status: "fits", encoders: [encoder("n".repeat(60), 1, 77)] }, `Fit recorded · ${"n".repeat(40)}: 1 / 77`],
  ])("%j reads %s", (validation, shown) => {
    expect(validationText(validation)).toBe(shown);
  });

  it("gives one fact for a schema version it does not read, and none without an adaptation", () => {
    expect(adaptationFacts({ promptAdaptation: { schemaVersion: 2, direction: "x" } })).toEqual([{ label: "Prompt Adaptation", text: "Unsupported saved metadata version" }]);
    expect(adaptationFacts({})).toEqual([]);
    expect(adaptationFacts({ promptAdaptation: "v1" })).toEqual([]);
  });

  it("lists the facts in order, cut to their limits, and compares the prompts with the record's", () => {
    const record = {
      prompt: "a harbour",
      settings: { negativePrompt: "blur" },
      promptAdaptation: {
        schemaVersion: 1,
        sharedSceneBrief: "b".repeat(5_000),
        direction: "d".repeat(1_200),
        requirements: [...Array.from({ length: 18 }, (_, i) => `r${i}`), "late"],
        profileId: "portrait",
        profileVersion: 3,
        profileMatch: "exact",
        assistantModelId: "joy",
        allowCreative: false,
        positivePrompt: "a harbour",
        negativePrompt: "blur",
        positiveValidation: { status: "fits", encoders: [encoder("clip-l", 3, 77)] },
        styleReference: { mode: "style", include: ["palette", "light", "", "grain", "mood", "layout", "late"] },
      },
    };
    const facts = adaptationFacts(record);
    expect(facts.map((fact) => fact.label)).toEqual([
      "Shared Scene Brief",
      "Direction",
      "Required Phrases",
      "Prompt Profile",
      "Profile Match",
      "Assistant",
      "Creative Additions",
      "Saved Prompt Consistency",
      "Recorded Positive Encoders",
      "Recorded Negative Encoders",
      "Reference Mode",
      "Reference Details Transferred",
    ]);
    const text = Object.fromEntries(facts.map((fact) => [fact.label, fact.text]));
    expect(text["Shared Scene Brief"]).toHaveLength(4_000);
    expect(text["Direction"]).toHaveLength(1_000);
    expect(text["Required Phrases"]!.split("; ")).toHaveLength(16);
    expect(text["Prompt Profile"]).toBe("portrait · v3");
    expect(text["Creative Additions"]).toBe("No");
    expect(text["Saved Prompt Consistency"]).toBe("Matches saved generation");
    expect(text["Recorded Negative Encoders"]).toBe("Unavailable");
    expect(text["Reference Mode"]).toBe("Use its style");
    expect(text["Reference Details Transferred"]).toBe("palette, light, grain, mood");

    const differs = adaptationFacts({ ...record, prompt: "another", promptAdaptation: { ...record.promptAdaptation, styleReference: { mode: "style", include: [""] } } });
    const byLabel = Object.fromEntries(differs.map((fact) => [fact.label, fact.text]));
    expect(byLabel["Saved Prompt Consistency"]).toBe("Differs from saved generation; counts below describe the adaptation snapshot");
    expect(byLabel["Reference Details Transferred"]).toBe("Style only");
  });
});

const MODELS = modelList({ gradient: { displayName: "Gradient", name: "Stand-in Gradient" } });

describe("the details panel models", () => {
  const record = {
    modelId: "gradient",
    prompt: "a quiet harbour",
    generatedAt: "2030-01-02T03:04:05Z",
    generationSeconds: 12.345,
    settings: { seed: 42, steps: 4, cfg: 6.5, sampler: "euler", negativePrompt: "blur", tiled: true, style: { a: 1 }, width: 1024, empty: "" },
    loras: [{ installationId: "ink-1", loraId: "ink-wash" }],
    engine: "stand-in",
    sequence: { count: 3 },
    modelQueue: { index: 2, count: 2 },
  };
  const identity = modelIdentity(record, MODELS);

  it("summarises a record for the Create viewer, settings first by seed and LoRA, then by name", () => {
    const model = createPanelModel(mediaMetadata({ generation: record, missingFields: ["steps", ""] }), { name: "gradient/d/a.png", label: "a.png", identity, alias: noAlias });
    const created = local(Date.UTC(2030, 0, 2, 3, 4, 5));
    expect(model.summary).toBe(`Gradient · Seed 42 · ${created} · 12.3 seconds`);
    expect(model.facts).toEqual([
      { label: "Model", text: "Gradient" },
      { label: "Original Model", text: "Stand-in Gradient" },
      { label: "Created", text: created },
      { label: "Time to Create", text: "12.3 seconds" },
      { label: "Engine", text: "stand-in" },
      { label: "File", text: "gradient/d/a.png" },
    ]);
    expect(model.settings).toEqual([
      { label: "Seed", text: "42" },
      { label: "LoRA", text: "Ink Wash" },
      { label: "cfg", text: "6.5" },
      { label: "sampler", text: "euler" },
      { label: "steps", text: "4" },
      { label: "style", text: '{"a":1}' },
      { label: "tiled", text: "Yes" },
      { label: "width", text: "1024" },
    ]);
    expect(model.missingFields).toEqual(["steps"]);
    expect(model.negativePrompt).toBe("blur");
    expect(model).toMatchObject({ embedded: true, prompt: "a quiet harbour", note: "" });
  });

  it("says a file without a record cannot give its settings back", () => {
    const model = createPanelModel(mediaMetadata(), { name: "", label: "a.png", itemStamp: 1_700_000_000_000_000_000, identity, alias: noAlias });
    expect(model).toMatchObject({
      embedded: false,
      summary: "File Only · Settings Cannot Be Reused",
      facts: [
        { label: "File", text: "a.png" },
        { label: "Created", text: local(1_700_000_000_000) },
      ],
      note: NO_RECORD_NOTE,
      settings: [],
    });
  });

  it("lists the Archive viewer's facts in their order with the loaded image's size", () => {
    const model = archiveViewerModel(
      mediaMetadata({ generation: record, parameters: "Steps: 4, Sampler: euler" }),
      { name: "gradient/d/a.png", identity, imageFacts: { width: 64, height: 48, bytes: 2 * 1024 ** 2 }, previewState: "Revealed", alias: noAlias, formatBytes },
    );
    expect(model.facts.map((fact) => `${fact.label}: ${fact.text}`)).toEqual([
      "Model: Gradient",
      "Original Model: Stand-in Gradient",
      "Model ID: gradient",
      "Seed: 42",
      "Steps: 4",
      "Guidance: 6.5",
      "Sampler: euler",
      "LoRA: Ink Wash",
      "Engine: stand-in",
      "Resolution: 64 × 48",
      `Created: ${local(Date.UTC(2030, 0, 2, 3, 4, 5))}`,
      "Generation Time: 12.3 seconds",
      "Sequence: 1 of 3",
      "Model Batch: 2 of 2",
      "File Size: 2.0 MB",
      "Preview State: Revealed",
      "File: gradient/d/a.png",
    ]);
    expect(model.additional).toEqual([
      { label: "style", text: '{"a":1}' },
      { label: "tiled", text: "Yes" },
      { label: "width", text: "1024" },
    ]);
    expect(model).toMatchObject({ embedded: true, raw: "Steps: 4, Sampler: euler", negativePrompt: "blur", note: "" });
  });

  it("keeps the file facts of an older image without a record", () => {
    const model = archiveViewerModel(mediaMetadata({ parameters: "Steps: 20" }), { name: "old/a.png", stamp: 1_700_000_000_000_000_000, identity, previewState: "Covered", alias: noAlias, formatBytes });
    expect(model.facts.map((fact) => fact.label)).toEqual(["Created", "Preview State", "File"]);
    expect(model).toMatchObject({ embedded: false, note: OLDER_IMAGE_NOTE, raw: "Steps: 20", prompt: "" });
  });

  it("gives a Compare card the identity, seed, dates and every other setting", () => {
    const details = compareDetails(mediaMetadata({ generation: { ...record, generatedAt: "not a date" }, missingFields: ["engine"] }), identity);
    expect(details.facts.map((fact) => `${fact.label}: ${fact.text}`)).toEqual([
      "Model: Gradient",
      "Original Model: Stand-in Gradient",
      "Seed: 42",
      "Created: not a date",
      "Time to Create: 12.3 seconds",
    ]);
    expect(details.settings.map((fact) => fact.label)).toEqual(["cfg", "sampler", "steps", "style", "tiled", "width"]);
    expect(details).toMatchObject({ embedded: true, negativePrompt: "blur", missingFields: ["engine"] });
    expect(compareDetails(mediaMetadata(), identity)).toMatchObject({ embedded: false, facts: [], settings: [] });
  });
});

describe("the media viewer's entries and steps", () => {
  it("names every entry, appends the opened image when missing, and wraps both ways", () => {
    const list = [{ name: "m/d/a.png", filename: "first.png" }, { nameless: true }, { name: "m/d/b.png" }];
    const opened = viewerEntries(list, "m/d/z.png", "z-label.png");
    expect(opened.entries.map((entry) => entry.fileName)).toEqual(["first.png", "b.png", "z-label.png"]);
    expect(opened.index).toBe(2);
    const atFirst = { ...opened, index: 0 };
    expect(cycleViewer(atFirst, -1).index).toBe(2);
    expect(cycleViewer(atFirst, 1).index).toBe(1);
    expect(cycleViewer(cycleViewer(opened, 1), 1).index).toBe(1);
    const single = viewerEntries([], "m/d/a.png");
    expect(cycleViewer(single, 1)).toBe(single);
  });

  it.each([
    [3, 1, false, true, { position: "2 of 3", navigation: true, loadImage: true, privacyMessage: "Loading image…" }],
    [1, 0, false, false, { position: "", navigation: false, loadImage: false, privacyMessage: "Visual privacy is on." }],
    [2, 0, true, true, { position: "1 of 2", navigation: true, loadImage: false, privacyMessage: "" }],
  ])("%d entries at %d, cleared %s, visuals %s", (count, index, cleared, visuals, expected) => {
    expect(describeViewer(count, index, cleared, visuals)).toMatchObject({ kind: "Image Viewer", ...expected });
  });
});
