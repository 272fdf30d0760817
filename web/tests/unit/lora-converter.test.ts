// The LoRA converter's rules that need no page: what it proposes for a source, the package id
// slug, the trigger list it sends, the progress panel's reading of a payload, and the stored
// LoRA aliases it shares with the library.
import { describe, expect, it } from "vitest";
import { LoraAliases, readLoraAliases } from "../../src/create/lora-store";
import { propose, slug, triggerList, type Naming } from "../../src/lora-converter/names";
import { progressOf, type ProgressStep } from "../../src/lora-converter/progress";
import type { KeyValueStore } from "../../src/frame/storage-keys";

const SHA = "ABCDEF12" + "0".repeat(56);

describe("proposals for an inspected source", () => {
  const named = (naming: Partial<Naming>): Naming => ({ name: "", metadataName: "", metadataVersion: "", sha256: "", ...naming });
  const cases: [string, Partial<Naming>, { displayName: string; detectedName: string; packageId: string; version: string }][] = [
    ["a file name with its extension in capitals", { name: "My Style_v2.SAFETENSORS" }, { displayName: "My Style_v2", detectedName: "My Style_v2", packageId: "my-style-v2", version: "1.0.0" }],
    ["compatibility characters decomposed", { name: "Ember ﬁre².safetensors" }, { displayName: "Ember ﬁre²", detectedName: "Ember ﬁre²", packageId: "ember-fire2", version: "1.0.0" }],
    ["a punctuation-only name with a digest", { name: "!!!.safetensors", sha256: SHA }, { displayName: "!!!", detectedName: "!!!", packageId: "local-lora-abcdef12", version: "1.0.0" }],
    ["a punctuation-only name with a malformed digest", { name: "--.safetensors", sha256: "abc" }, { displayName: "--", detectedName: "--", packageId: "local-lora", version: "1.0.0" }],
    [
      "an empty stem falls back to the metadata name and version",
      { name: ".safetensors", metadataName: " Paper Cut ", metadataVersion: "2.1" },
      { displayName: "Paper Cut", detectedName: "Paper Cut", packageId: "paper-cut", version: "2.1" },
    ],
    ["the metadata name is detected before the stem", { name: "pc.safetensors", metadataName: "Paper Cut" }, { displayName: "pc", detectedName: "Paper Cut", packageId: "pc", version: "1.0.0" }],
    ["nothing at all", {}, { displayName: "Local LoRA", detectedName: "Unnamed LoRA", packageId: "local-lora", version: "1.0.0" }],
  ];
  it.each(cases)("%s", (_name, source, expected) => {
    expect(propose(named(source))).toEqual(expected);
  });

  it("cuts a long name to 160 characters and a slug to 64 without a hyphen at its end", () => {
    expect(propose(named({ name: `${"n".repeat(170)}.safetensors` })).displayName).toHaveLength(160);
    expect(slug(`${"a".repeat(63)} b`)).toBe("a".repeat(63));
    expect(slug("  Ünïcode — Mix  ")).toBe("u-ni-code-mix");
  });
});

describe("the trigger list", () => {
  it("splits at commas and line breaks, trims, drops blanks and repeats, and keeps the first 16", () => {
    expect(triggerList("a, b\r\nb ,c,, \n")).toEqual(["a", "b", "c"]);
    const many = Array.from({ length: 17 }, (_, i) => `t${i}`);
    expect(triggerList(many.join("\n"))).toEqual(many.slice(0, 16));
  });
});

describe("a progress payload", () => {
  const cases: [string, ProgressStep, { label: string; percent: number; detail: string }][] = [
    ["factor groups", { label: "Converting", percent: 40, completed: 105, total: 210 }, { label: "Converting", percent: 40, detail: "105 of 210 factor groups converted" }],
    ["rounded and clamped", { label: "Done", percent: 100.4, completed: 300.6, total: 210 }, { label: "Done", percent: 100, detail: "210 of 210 factor groups converted" }],
    ["below zero", { label: "", percent: -3, completed: -1, total: 4 }, { label: "Converting LoRA", percent: 0, detail: "0 of 4 factor groups converted" }],
    ["without a total", { label: "Writing signed package", percent: 50, completed: 0, total: 0 }, { label: "Writing signed package", percent: 50, detail: "Secure package processing is in progress." }],
    ["a step of the converter's own", { label: "Installing Verified LoRA", percent: 98 }, { label: "Installing Verified LoRA", percent: 98, detail: "Secure package processing is in progress." }],
  ];
  it.each(cases)("%s", (_name, payload, expected) => {
    expect(progressOf(payload)).toEqual(expected);
  });
});

function memoryStore(initial: Record<string, string> = {}): KeyValueStore & { data: Record<string, string> } {
  const data = { ...initial };
  return {
    data,
    getItem: (key) => data[key] ?? null,
    setItem: (key, value) => void (data[key] = value),
    removeItem: (key) => void delete data[key],
  };
}

describe("LoRA aliases", () => {
  it("reads only installation ids with trimmed names of 1 to 80 characters", () => {
    const store = memoryStore({
      "qor-lora-aliases": JSON.stringify({ "ink-1": "  Ink  ", "Ink-2": "caps", "-bad": "x", "long-1": "y".repeat(81), "blank-1": "   ", "num-1": 3 }),
    });
    expect([...readLoraAliases(store)]).toEqual([["ink-1", "Ink"]]);
    expect(readLoraAliases(memoryStore({ "qor-lora-aliases": "[1,2]" })).size).toBe(0);
  });

  it("stores the trimmed text cut to 80, removes an alias for blank text, and ignores an invalid id", () => {
    const store = memoryStore();
    const aliases = new LoraAliases(() => store);
    expect(aliases.set("ink-1", `  ${"é".repeat(100)}  `)).toBe(true);
    expect(aliases.get("ink-1")).toBe("é".repeat(80));
    // A cut never leaves half of a surrogate pair behind.
    aliases.set("emoji-1", `${"a".repeat(79)}😀`);
    expect(aliases.get("emoji-1")).toBe("a".repeat(79));
    expect(aliases.set("Not An Id", "x")).toBe(false);
    aliases.set("ink-1", "   ");
    expect(JSON.parse(store.data["qor-lora-aliases"]!)).toEqual({ "emoji-1": "a".repeat(79) });
  });
});
