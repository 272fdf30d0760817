// Style Studio in headless Chromium against a scripted bridge and a fake clock: the analyzer
// choice, a reference analysed and saved, a clear during the save that deletes the saved style,
// Stop, a result without text, pasting only in its own view, the reference controls and the
// library with its detail.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { AssistantEngine, StyleAnalysis } from "../../src/generated/commands";
import { mediaHistory, models } from "../records";
import { historyImage, PNG } from "./archive-fixtures";
import { DEFAULT_ANSWERS } from "./default-answers";
import { calls, setAnswer, settle, type Answer, type Handlers } from "./mock-bridge";
import { answerDialogs, shownToast, textOf, textsOf } from "./reads";
import { pageSession } from "./session";

const { open } = pageSession();

const caption: AssistantEngine = { id: "caption-one", kind: "caption", label: "Caption One", available: true, reason: "" };
const tagger: AssistantEngine = { id: "tagger-one", kind: "tagger", label: "Tagger One", available: true, reason: "" };
const engines = (...list: AssistantEngine[]): Answer<"get_style_engines"> => ({
  result: { assistant: { models: list, taggerAvailable: list.some((m) => m.kind === "tagger"), runtimeReason: "" } },
});
const OBSERVATION = { details: { subject: "a red kite", palette: "warm reds", visibleText: "" } };
/** No observation: an analysis without any named detail. */
const NONE = { details: {} };
const analysis = (more: Partial<StyleAnalysis> = {}): Answer<"analyze_style_image"> => ({
  result: { ok: true, analysis: { analyzer: "caption", assistantModelLabel: "Caption One", observation: OBSERVATION, prompt: "", description: "", ...more } },
});
const upload = (token: string) => ({ ok: true, token, mediaType: "image/png", bytes: 4 });
const saved = { ok: true, name: "captioned-styles/kite.png" };

function setup(more: Handlers = {}): { handlers: Handlers; storage: Record<string, string> } {
  return {
    handlers: {
      get_models: { result: { models: models({ "sdxl-a": { displayName: "Alpha", available: true, kind: "image", requiresPrompt: true } }) } },
      get_style_engines: engines(caption, tagger),
      pick_and_upload_image: { result: upload("tok-1") },
      get_uploaded_image: { result: PNG },
      analyze_style_image: analysis(),
      save_style_image: { result: saved },
      ...more,
    },
    storage: { "qor-visual-privacy": "false", "qor-selected-models": '["sdxl-a"]', "qor-prompt-draft": "a kite festival" },
  };
}

async function openStudio(page: Page): Promise<void> {
  await page.click("[data-view='studio']");
  await expect.poll(() => page.isDisabled("#studioAnalyzer option[value='caption']")).toBe(false);
}

async function chooseReference(page: Page): Promise<void> {
  await page.click("#studioChooseReference");
  await expect.poll(() => textOf(page, "#studioMessage")).toBe("Reference stored locally and ready to analyze.");
  await expect.poll(() => page.getAttribute("#studioReferenceImage", "src")).toBe(PNG);
}

const cardStatus = (page: Page) => textOf(page, ".result-card .result-status");

describe("Style Studio", () => {
  it("switches to the tagger when no captioner can run, and hides the caption style", async () => {
    const page = await open(setup({ get_style_engines: engines({ ...caption, available: false, reason: "Its runtime is missing." }, tagger) }));
    await page.click("[data-view='studio']");
    await expect.poll(() => page.inputValue("#studioAnalyzer")).toBe("tagger");
    expect(await textsOf(page, "#studioAnalyzer option")).toEqual(["Caption It — no captioner installed", "Tag It — booru tags"]);
    expect(await page.isHidden("#studioCaptionStyleField")).toBe(true);
    expect(await page.isHidden("#studioEngineBox")).toBe(true);

    await setAnswer(page, "get_style_engines", { error: "The engine is offline." });
    await page.click("[data-view='create']");
    await page.click("[data-view='studio']");
    await expect.poll(() => textsOf(page, "#studioEngineBox > *")).toEqual(["The assistant is not installed", "The engine is offline."]);
  });

  it("analyses, saves and reloads the library; a clear during the save deletes the saved style", async () => {
    const page = await open(setup({ save_style_image: { hold: true } }));
    await openStudio(page);
    await chooseReference(page);
    await page.fill("#studioGuidance", "  the light  ");
    await page.click("#studioAnalyze");
    await expect.poll(() => cardStatus(page)).toBe("Analysis complete · Saving…");
    expect((await calls(page, "analyze_style_image"))[0]!.args).toEqual({
      request: { token: "tok-1", guidance: "the light", analyzer: "caption", captionStyle: "observation", assistantModelId: "" },
    });
    expect(await textOf(page, "#studioAnalyze")).toBe("Saving…");
    expect(await page.isHidden("#studioStop")).toBe(true);
    expect(await page.inputValue(".result-text")).toBe("a red kite\nwarm reds");
    expect((await calls(page, "save_style_image"))[0]!.args).toEqual({ request: { token: "tok-1", text: "a red kite\nwarm reds", engine: "caption", observation: OBSERVATION } });

    await page.click("#studioClearReference");
    expect(await textOf(page, "#studioResults h3")).toBe("Ready for Your Reference");
    expect(await calls(page, "delete_style_image")).toEqual([]);
    expect(await calls(page, "cancel_style_analysis")).toHaveLength(1);
    await settle(page, "save_style_image", { result: saved });
    await expect.poll(async () => (await calls(page, "delete_style_image")).map((c) => c.args)).toEqual([{ request: { name: "captioned-styles/kite.png" } }]);
    await expect.poll(async () => (await calls(page, "discard_uploaded_image")).map((c) => c.args)).toEqual([{ token: "tok-1" }]);
  });

  it("saves a result and sends a plain prompt to Create", async () => {
    const page = await open(setup({ analyze_style_image: analysis({ observation: NONE, prompt: "red kite, warm palette", subject: "a kite" }) }));
    await openStudio(page);
    await chooseReference(page);
    await page.click("#studioAnalyze");
    await expect.poll(() => shownToast(page)).toBe("Analyzed reference saved to Style Studio");
    expect(await cardStatus(page)).toMatch(/^Done in \d+s · Saved$/);
    expect(await textOf(page, "#studioMessage")).toBe("Reference and prompt saved to Style Studio.");
    expect(await textsOf(page, ".breakdown-list dt")).toEqual(["Subject"]);
    expect(await calls(page, "get_style_folders")).toHaveLength(2);
    await page.click(".result-card >> text=Use in Create");
    expect(await shownToast(page)).toBe("Style prompt sent to Create");
    expect(await page.inputValue("#promptInput")).toBe("red kite, warm palette");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("promptInput");
  });

  it("stops an analysis, and does not save a result without text", async () => {
    const page = await open(setup({ analyze_style_image: { hold: true } }));
    await openStudio(page);
    await chooseReference(page);
    await page.click("#studioAnalyze");
    await page.click("#studioStop");
    expect(await textOf(page, "#studioMessage")).toBe("Stopping after the active engine releases…");
    expect(await page.isDisabled("#studioStop")).toBe(true);
    await settle(page, "analyze_style_image", { error: "The style analysis was cancelled." });
    await expect.poll(() => cardStatus(page)).toBe("Stopped");
    expect(await textOf(page, "#studioMessage")).toBe("Analysis stopped.");
    expect(await page.isVisible("#studioClearReference")).toBe(true);

    await setAnswer(page, "analyze_style_image", analysis({ observation: NONE }));
    await page.click("#studioAnalyze");
    await expect.poll(() => cardStatus(page)).toMatch(/^Done in \d+s$/);
    expect(await calls(page, "save_style_image")).toEqual([]);
  });

  it("takes a pasted image only while Style Studio is shown", async () => {
    const page = await open(setup({ upload_clipboard_image: { result: upload("tok-paste") } }));
    const paste = (type: string) =>
      page.evaluate((mime) => {
        const data = new DataTransfer();
        data.items.add(new File([new Uint8Array([137, 80, 78, 71])], "shot.png", { type: mime }));
        document.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true }));
      }, type);
    await paste("image/png");
    await openStudio(page);
    await paste("text/plain");
    expect(await calls(page, "upload_clipboard_image")).toEqual([]);
    await paste("image/PNG");
    await expect.poll(() => textOf(page, "#studioMessage")).toBe("Pasted reference stored locally and ready to analyze.");
    expect(String((await calls(page, "upload_clipboard_image"))[0]!.args.dataUrl)).toMatch(/^data:image\/png;base64,/);
  });

  it("adapts a saved observation through the Prompt Assistant, and explains an empty recreation", async () => {
    const page = await open(setup());
    await openStudio(page);
    await chooseReference(page);
    await page.click("#studioAnalyze");
    await expect.poll(() => page.isVisible(".result-card .reference-controls")).toBe(true);
    expect(await page.inputValue(".reference-controls textarea")).toBe("a kite festival");
    await page.check(".reference-controls input[value='pose']");
    await page.click(".reference-controls >> text=Adapt for Selected Models");
    await expect.poll(() => page.getAttribute("#assistantDrawer", "aria-hidden")).toBe("false");
    expect(await page.inputValue("#assistantWorkingPrompt")).toBe("a kite festival");
    expect(await textOf(page, "#assistantNotes")).toBe("Reference observations ready. Review the scene, select an action, then preview each model’s prompt.");
    await page.click(".drawer-close");

    await setAnswer(page, "analyze_style_image", analysis({ observation: { details: { subject: "", note: "left" } } }));
    await page.click("#studioAnalyze");
    await expect.poll(() => page.isVisible(".result-card .reference-controls")).toBe(true);
    await page.check(".reference-controls input[value='recreate']");
    expect(await page.isHidden(".reference-include")).toBe(true);
    await page.fill(".reference-controls textarea", "");
    await page.click(".reference-controls >> text=Adapt for Selected Models");
    expect(await textOf(page, ".reference-status")).toBe("No visible description is available. Analyze the reference or enter a scene.");

    await page.evaluate(() => document.dispatchEvent(new Event("qor:private-history-cleared")));
    expect(await page.locator(".reference-controls").count()).toBe(0);
  });

  it("opens a folder and a style, hides its preview and deletes it", async () => {
    const page = await open(
      setup({
        get_style_folders: { result: { folders: [{ folder: "captioned-styles", categoryLabel: "Captioned Styles", count: 2, cover: { name: "captioned-styles/kite.png" } }] } },
        get_style_history: {
          result: mediaHistory({
            folder: "captioned-styles",
            images: [historyImage("captioned-styles/kite.png", 1)],
            covered: { folder: "captioned-styles/covered", count: 1 },
            unreviewed: { folder: "captioned-styles/unreviewed", count: 0 },
          }),
        },
        get_style_image: { result: PNG },
        get_style_image_metadata: { result: { ...DEFAULT_ANSWERS.get_style_image_metadata, name: "captioned-styles/kite.png", generation: { prompt: "a red kite", styleObservation: OBSERVATION } } },
      }),
    );
    const asked = answerDialogs(page, true);
    await openStudio(page);
    await expect.poll(() => textsOf(page, "#studioStyles .folder-card strong")).toEqual(["Captioned Styles"]);
    await page.click("#studioStyles .folder-card");
    await expect.poll(() => textOf(page, "#studioLibraryBar .summary")).toBe("1 saved reference");
    expect(await textsOf(page, "#studioStyles .restricted-card strong")).toEqual(["Covered · 1"]);
    await page.click("#studioStyles >> text=kite.png");
    await expect.poll(() => textOf(page, "#studioDetailPrompt")).toBe("a red kite");
    expect(await page.isHidden("#studioDetailUse")).toBe(true);
    expect(await page.locator("#studioDetailControls .reference-controls").count()).toBe(1);
    expect(await page.getAttribute("#studioDetailImg", "src")).toBe(PNG);

    await page.click("#studioDetailVisibility");
    await expect.poll(() => shownToast(page)).toBe("Style preview covered");
    expect((await calls(page, "set_style_preview_state"))[0]!.args).toEqual({ request: { name: "captioned-styles/kite.png", previewState: "covered" } });
    expect(await page.isHidden("#studioDetail")).toBe(true);

    await page.click("#studioStyles >> text=kite.png");
    await expect.poll(() => textOf(page, "#studioDetailPrompt")).toBe("a red kite");
    await page.click("#studioDetailDelete");
    await expect.poll(() => shownToast(page)).toBe("Saved style deleted");
    expect(asked).toEqual(["Permanently delete kite.png? This cannot be undone."]);
  });
});
