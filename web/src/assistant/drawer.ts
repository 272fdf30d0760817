// The Prompt Assistant drawer. Edit Prompt asks the local assistant to review, rewrite, shorten
// or fit the working prompt for every selected model at once, shows one proposal per model with
// its measured token fit, re-checks an edited proposal and applies the result to Create; Add
// Detail adds preset phrases without AI; Generate & Refine follows the engine's refine loop.
import { errorText, type Bridge } from "../frame/bridge";
import { GenerationToken } from "../frame/generation";
import type { PromptAssistance, PromptAssistanceRequest } from "../generated/commands";
import { randomUuid } from "../frame/ids";
import { tabKeyTarget } from "../frame/tab-keys";
import { readAssistantModel } from "../frame/storage-keys";
import { resolveAssistant } from "../models/assistant";
import { refreshAssistantSelectors } from "../models/assistant-select";
import type { ModelList } from "../models/definition";
import { batchTokenLimit, tokenEstimate } from "../models/names";
import { AddDetail, type FitResult } from "./add-detail";
import type { CreateInputs } from "./create-inputs";
import { ProposalView } from "./proposal-view";
import {
  ASSISTANT_MESSAGES,
  capabilityNotes,
  checkBatch,
  checkedProposal,
  editedProposal,
  intentSuggestions,
  isAcceptable,
  parseRequirements,
  proposalsOf,
  type IntentSuggestion,
  type Proposal,
} from "./proposals";
import { RefinePanel } from "./refine-panel";

export const ASSISTANT_TEXT = Object.freeze({
  opened: "Improve reviews your wording. Add Detail lets you choose phrases without AI.",
  writeFirst: "Write a prompt first.",
  noModel: "Select an image model first.",
  failed: "The assistant could not complete the request.",
  sceneChanged: "The scene requirements changed. Adapt the prompts again.",
  settingsChanged: "The scene or model settings changed. Adapt the prompts again.",
  edited: "Your edited wording needs checking before applying.",
  editedLabel: "Edited · token fit needs rechecking",
  checking: "Checking your edited wording…",
  changedDuringCheck: "Your wording changed during the check. Check it again.",
  referenceReady: "Reference observations ready. Review the scene, select an action, then preview each model’s prompt.",
  cancelUnconfirmed: "The assistant could not confirm cancellation. Its time limit still applies.",
  fitCancelUnconfirmed: "The token check could not confirm cancellation. Its time limit still applies.",
  noDesktop: "Token checks require the desktop app.",
  enterWording: "Enter the wording to preserve first.",
  locked: "Requirement locked. Adapt again to check it in every model prompt.",
  notInstalled: "Install an assistant model and its runtime to use Prompt Assistant.",
  statusUnavailable: "The assistant status is unavailable.",
  notVerified: "Token fit not verified",
});

/** What the style reference of Style Studio hands over. */
export interface StyleReference {
  observation: unknown;
  mode: string;
  include: string[];
}

export interface DrawerDeps {
  doc: Document;
  bridge: Bridge;
  toast(text: string, error?: boolean): void;
  inputs: CreateInputs;
  models(): ModelList;
}

interface Snapshot {
  signature: string;
  prompt: string;
  direction: string;
}

const ACTIONS = ["improve", "shorten", "fit", "critique"];
const plural = (count: number, word: string) => `${count} ${word}${count === 1 ? "" : "s"}`;

export class PromptAssistant {
  private busy = false;
  private readonly requestToken = new GenerationToken();
  private inFlight = "";
  private proposals: Proposal[] = [];
  private shown = 0;
  private snapshot: Snapshot | null = null;
  private styleReference: StyleReference | null = null;
  private available = false;
  /** The assistant model the last proposals were asked of. */
  readonly detail: AddDetail;
  readonly refine: RefinePanel;
  private readonly view: ProposalView;

  constructor(private readonly deps: DrawerDeps) {
    const { doc, bridge, inputs } = deps;
    this.view = new ProposalView(doc);
    this.detail = new AddDetail({
      doc,
      workingPrompt: () => this.working.value,
      apply: (text) => this.applySingle(text, "Selected details applied"),
      check: (text, signal) => this.checkFit(text, signal),
      context: () => JSON.stringify([inputs.promptContext(), inputs.selected().map((model) => ({ id: model.id, ...this.modelInput(model.id) }))]),
      focusAction: () => this.action("detail")?.focus(),
    });
    this.refine = new RefinePanel({
      doc,
      bridge,
      models: deps.models,
      selectedIds: () => inputs.selected().map((model) => model.id),
      workingPrompt: () => this.working.value,
      assistantModelId: () => readAssistantModel(),
      assistantAvailable: () => this.available,
      drawerOpen: () => this.isOpen(),
      useInCreate: (prompt) => {
        inputs.applyPrompt(prompt, null);
        this.working.value = prompt;
        this.workingChanged(false);
        deps.toast("Kept this refined prompt");
      },
    });
  }

  private $<T extends HTMLElement = HTMLElement>(id: string): T | null {
    return this.deps.doc.getElementById(id) as T | null;
  }

  private input(id: string): HTMLInputElement | HTMLTextAreaElement {
    return (this.$<HTMLInputElement>(id) ?? this.deps.doc.createElement("textarea")) as HTMLInputElement | HTMLTextAreaElement;
  }

  private get working() {
    return this.input("assistantWorkingPrompt");
  }

  private get direction() {
    return this.input("assistantDirection");
  }

  private get requirements() {
    return this.input("assistantRequirements");
  }

  private get creative(): HTMLInputElement | null {
    return this.$<HTMLInputElement>("assistantAllowCreative");
  }

  private get drawer(): HTMLElement | null {
    return this.$("assistantDrawer");
  }

  private action(name: string): HTMLButtonElement | null {
    return this.deps.doc.querySelector<HTMLButtonElement>(`#assistantDrawer [data-action="${name}"]`);
  }

  private get apply(): HTMLButtonElement | null {
    return this.$<HTMLButtonElement>("assistantApply");
  }

  isOpen(): boolean {
    return this.drawer?.classList.contains("open") === true;
  }

  wire(): void {
    const { doc } = this.deps;
    this.$("openAssistant")?.addEventListener("click", () => this.open());
    for (const id of ["assistantCancel", "assistantScrim"]) this.$(id)?.addEventListener("click", () => this.close());
    doc.querySelector("#assistantDrawer .drawer-close")?.addEventListener("click", () => this.close());
    for (const control of doc.querySelectorAll<HTMLButtonElement>("#assistantDrawer [data-action]")) {
      control.addEventListener("click", () => void this.runAction(control.dataset.action ?? ""));
    }
    this.wireTabs();
    this.working.addEventListener("input", () => this.workingChanged(true));
    this.direction.addEventListener("input", () => this.sceneChanged());
    this.requirements.addEventListener("input", () => this.sceneChanged());
    this.creative?.addEventListener("change", () => this.sceneChanged());
    this.view.proposalText()?.addEventListener("input", () => this.proposalEdited());
    this.$("assistantModelPreview")?.addEventListener("change", (event) => {
      this.shown = Number((event.target as HTMLSelectElement).value) || 0;
      this.showProposal();
    });
    this.$("assistantCheckEdited")?.addEventListener("click", () => void this.checkEdited());
    this.apply?.addEventListener("click", () => this.applyProposals());
    this.detail.wire();
    this.refine.wire();
  }

  private wireTabs(): void {
    const tabs = [...this.deps.doc.querySelectorAll<HTMLButtonElement>("#assistantDrawer [data-assistant-mode]")];
    for (const tab of tabs) {
      tab.addEventListener("click", () => this.showMode(tab.dataset.assistantMode ?? "edit"));
      tab.addEventListener("keydown", (event) => {
        const target = tabKeyTarget(event.key, tabs.indexOf(tab), tabs.length);
        if (target < 0) return;
        event.preventDefault();
        const next = tabs[target]!;
        this.showMode(next.dataset.assistantMode ?? "edit");
        next.focus();
      });
    }
  }

  showMode(mode: string): void {
    const refine = mode === "refine";
    for (const tab of this.deps.doc.querySelectorAll<HTMLButtonElement>("#assistantDrawer [data-assistant-mode]")) {
      const chosen = (tab.dataset.assistantMode === "refine") === refine;
      tab.setAttribute("aria-selected", String(chosen));
      tab.tabIndex = chosen ? 0 : -1;
    }
    const edit = this.$("assistantEditPanel");
    if (edit) edit.hidden = refine;
    const panel = this.$("assistantRefinePanel");
    if (panel) panel.hidden = !refine;
    if (refine) {
      this.refine.resetFailures();
      void this.refine.restore();
    }
  }

  // ---- open, close, availability ---------------------------------------------------------

  open(): void {
    this.detail.close();
    this.cancelInFlight();
    this.view.clearSuggestions();
    this.styleReference = null;
    this.requestToken.invalidate();
    this.busy = false;
    this.refine.resetFailures();

    this.working.value = this.deps.inputs.prompt();
    this.dropProposals();
    this.view.clear();
    const check = this.$<HTMLButtonElement>("assistantCheckEdited");
    if (check) check.hidden = true;
    this.setApply(false, "Apply Prompt");
    this.direction.value = "";
    this.requirements.value = "";
    if (this.creative) this.creative.checked = false;
    this.view.notes(ASSISTANT_TEXT.opened);
    this.workingTokens();
    const limit = batchTokenLimit(this.deps.inputs.selected().map((model) => model.id));
    this.view.tokenLabel(`~0 / ${limit} tokens`);

    this.modelSummary();
    this.showMode("edit");
    this.setDrawerOpen(true);
    requestAnimationFrame(() => this.working.focus());
    this.refreshActions();
    void this.checkAssistant();
    void this.refine.restore();
  }

  /** Style Studio: the drawer opens with a reference's observations and the user's scene. */
  openWithReference(reference: StyleReference, scene: string): void {
    this.open();
    this.styleReference = structuredClone({ observation: reference.observation, mode: reference.mode, include: [...reference.include] });
    this.working.value = scene;
    this.workingTokens();
    this.refreshActions();
    this.view.notes(ASSISTANT_TEXT.referenceReady);
  }

  close(): void {
    this.detail.close();
    this.cancelInFlight();
    this.styleReference = null;
    this.requestToken.invalidate();
    this.busy = false;
    this.refine.cancelReconnect();
    this.setDrawerOpen(false);
  }

  private setDrawerOpen(open: boolean): void {
    const drawer = this.drawer;
    if (!drawer) return;
    const scrim = this.$("assistantScrim");
    if (scrim) scrim.hidden = !open;
    drawer.classList.toggle("open", open);
    drawer.setAttribute("aria-hidden", String(!open));
    drawer.inert = !open;
  }

  private cancelInFlight(): void {
    const requestId = this.inFlight;
    if (!requestId) return;
    this.inFlight = "";
    this.deps.bridge.invoke("cancel_prompt_assistance", { requestId }).catch(() => this.deps.toast(ASSISTANT_TEXT.cancelUnconfirmed));
  }

  /** Which assistant serves the drawer, and whether it can run. */
  async checkAssistant(): Promise<void> {
    const status = this.$("assistantStatus");
    const say = (value: string, tone: string) => {
      if (!status) return;
      status.textContent = value;
      status.dataset.tone = tone;
    };
    say("Checking assistant…", "neutral");
    try {
      const { assistant } = await this.deps.bridge.invoke("get_style_engines");
      refreshAssistantSelectors(assistant, this.deps.doc);
      const resolved = resolveAssistant(assistant, readAssistantModel());
      this.available = resolved?.available === true;
      if (this.available) say(`${resolved!.label || "The assistant"} is ready`, "ready");
      else say(resolved?.reason || ASSISTANT_TEXT.notInstalled, "error");
    } catch (error) {
      this.available = false;
      say(errorText(error) || ASSISTANT_TEXT.statusUnavailable, "error");
    }
    this.refreshActions();
  }

  /** Busy: every action is off; otherwise the assistant's actions need it available. */
  private refreshActions(): void {
    for (const control of this.deps.doc.querySelectorAll<HTMLButtonElement>("#assistantDrawer [data-action]")) {
      control.disabled = this.busy || (!this.available && control.dataset.action !== "detail");
      if (!this.busy) control.classList.remove("active");
    }
    this.refine.refreshStart();
  }

  private modelSummary(): void {
    const models = this.deps.inputs.selected();
    const summary = this.$("assistantModelSummary");
    if (summary) summary.textContent = models.length > 0 ? `${plural(models.length, "model")}: ${models.map((model) => model.name).join(", ")}` : "No Models Selected";
  }

  private workingTokens(): void {
    const label = this.$("assistantPromptTokens");
    if (label) label.textContent = `~${tokenEstimate(this.working.value)} tokens`;
  }

  private workingChanged(byUser: boolean): void {
    this.workingTokens();
    this.modelSummary();
    this.refine.refreshStart();
    if (byUser) this.sceneChanged();
  }

  /** An input of the scene changed while proposals stand or a request runs. */
  private sceneChanged(): void {
    if (this.proposals.length === 0 && !this.busy) return;
    this.setApply(false);
    this.view.notes(ASSISTANT_TEXT.sceneChanged);
  }

  private setApply(enabled: boolean, label?: string): void {
    const apply = this.apply;
    if (!apply) return;
    apply.disabled = !enabled;
    if (label !== undefined) apply.textContent = label;
  }

  // ---- requests ----------------------------------------------------------------------------

  private modelInput(modelId: string) {
    const { inputs } = this.deps;
    return { negativePrompt: inputs.negativePrompt(modelId), loras: inputs.loras(modelId), generationSettings: inputs.generationSettings(modelId) };
  }

  private signature(): string {
    const { inputs } = this.deps;
    const models = inputs.selected();
    return JSON.stringify({
      models,
      context: inputs.promptContext(),
      negativePrompt: models[0] ? inputs.negativePrompt(models[0].id) : "",
      settings: models.map((model) => inputs.generationSettings(model.id)),
      requirements: this.requirements.value,
      allowCreative: this.creative?.checked === true,
      styleReference: this.styleReference,
    });
  }

  private takeSnapshot(): Snapshot {
    return { signature: this.signature(), prompt: this.working.value, direction: this.direction.value };
  }

  private snapshotHolds(): boolean {
    const snapshot = this.snapshot;
    return snapshot !== null && snapshot.signature === this.signature() && snapshot.prompt === this.working.value && snapshot.direction === this.direction.value;
  }

  private dropProposals(): void {
    this.proposals = [];
    this.shown = 0;
  }

  private begin(): { token: number; requestId: string } {
    this.busy = true;
    const token = this.requestToken.begin();
    const requestId = randomUuid();
    this.inFlight = requestId;
    return { token, requestId };
  }

  private answered(requestId: string): void {
    if (this.inFlight === requestId) this.inFlight = "";
  }

  async runAction(name: string): Promise<void> {
    this.detail.close();
    if (name === "detail") {
      if (!this.busy) this.detail.open();
      return;
    }
    if (!ACTIONS.includes(name) || !this.deps.bridge.available) return;
    const prompt = this.working.value;
    if (prompt.trim() === "") {
      this.view.notes(ASSISTANT_TEXT.writeFirst);
      return;
    }
    this.busy = true;
    const token = this.requestToken.begin();
    this.action(name)?.classList.add("active");
    this.refreshActions();
    this.view.notes(`The assistant is ${name === "critique" || name === "improve" ? "reviewing" : "rewriting"} your prompt…`);
    this.dropProposals();
    this.view.clear();
    this.view.tokenLabel(ASSISTANT_TEXT.notVerified);
    this.setApply(false);
    const check = this.$<HTMLButtonElement>("assistantCheckEdited");
    if (check) check.hidden = true;
    this.view.clearSuggestions();
    let requestId = "";
    try {
      const { inputs } = this.deps;
      const models = inputs.selected();
      if (models.length === 0) throw new Error(ASSISTANT_TEXT.noModel);
      const requirements = parseRequirements(this.requirements.value);
      const snapshot = this.takeSnapshot();
      this.view.notes(`Adapting for ${plural(models.length, "selected model")}…`);
      requestId = randomUuid();
      this.inFlight = requestId;
      const assistantModelId = readAssistantModel();
      const request: PromptAssistanceRequest = {
        action: name.trim() || "improve",
        prompt: prompt.trim(),
        negativePrompt: "",
        direction: this.direction.value.trim(),
        models: models.map((model) => model.id),
        modelAware: true,
        modelInputs: Object.fromEntries(models.map((model) => [model.id, this.modelInput(model.id)])),
        requirements,
        allowCreative: this.creative?.checked === true,
        ...(this.styleReference ? { styleReference: this.styleReference } : {}),
        assistantModelId,
        requestId,
      };
      const answer = await this.deps.bridge.invoke("assist_prompt", { request });
      if (!this.requestToken.isCurrent(token)) return;
      this.answered(requestId);
      const proposals = checkBatch(proposalsOf(answer), models.map((model) => model.id));
      this.snapshot = snapshot;
      this.proposals = proposals;
      this.shown = 0;
      this.view.selector(proposals.map((proposal) => models.find((model) => model.id === proposal.modelId)?.name ?? proposal.modelId), 0);
      this.setApply(false, proposals.length > 1 ? "Apply Model Prompts" : "Apply Prompt");
      this.showProposal();
      this.setApply(this.snapshotHolds() && proposals.every(isAcceptable));
    } catch (error) {
      if (!this.requestToken.isCurrent(token)) return;
      if (requestId) this.answered(requestId);
      this.dropProposals();
      this.view.clear();
      this.setApply(false);
      this.view.notes(errorText(error) || ASSISTANT_TEXT.failed);
    } finally {
      if (this.requestToken.isCurrent(token)) {
        this.busy = false;
        this.refreshActions();
        this.refreshCheck();
      }
    }
  }

  private current(): Proposal | undefined {
    return this.proposals[this.shown];
  }

  private showProposal(): void {
    const proposal = this.current();
    if (!proposal) return;
    this.view.show(proposal, proposal.validation !== undefined);
    this.view.suggestions(intentSuggestions(proposal), (entry, control) => this.lockWording(entry, control));
    this.refreshCheck();
  }

  /** The check button, when shown, works only while nothing else runs. */
  private refreshCheck(): void {
    const check = this.$<HTMLButtonElement>("assistantCheckEdited");
    if (check) check.disabled = this.busy;
  }

  private proposalEdited(): void {
    const proposal = this.current();
    const text = this.view.proposalText();
    if (!proposal || !text) return;
    this.proposals[this.shown] = editedProposal(proposal, text.value);
    this.view.hideLists();
    const check = this.$<HTMLButtonElement>("assistantCheckEdited");
    if (check) check.hidden = false;
    this.refreshCheck();
    this.setApply(false);
    this.view.tokenLabel(ASSISTANT_TEXT.editedLabel);
    this.view.notes(ASSISTANT_TEXT.edited);
  }

  private lockWording(entry: IntentSuggestion, control: HTMLButtonElement): void {
    const wording = entry.text.trim();
    if (wording === "") {
      this.view.notes(ASSISTANT_TEXT.enterWording);
      return;
    }
    let lines: string[];
    try {
      lines = parseRequirements(`${this.requirements.value}\n${wording}`);
    } catch (error) {
      this.view.notes(errorText(error));
      return;
    }
    this.requirements.value = lines.join("\n");
    this.requirements.dispatchEvent(new Event("input", { bubbles: true }));
    this.setApply(false);
    this.view.notes(ASSISTANT_TEXT.locked);
    control.disabled = true;
  }

  async checkEdited(): Promise<void> {
    const proposal = this.current();
    if (this.busy || !proposal || !this.deps.bridge.available) return;
    const snapshot = this.snapshot;
    if (!snapshot || !this.snapshotHolds()) {
      this.setApply(false);
      this.view.notes(ASSISTANT_TEXT.sceneChanged);
      return;
    }
    const { token, requestId } = this.begin();
    const index = this.shown;
    const batch = this.proposals;
    const edited = proposal.prompt;
    const check = this.$<HTMLButtonElement>("assistantCheckEdited");
    if (check) check.disabled = true;
    this.setApply(false);
    this.refreshActions();
    this.view.notes(ASSISTANT_TEXT.checking);
    try {
      const modelId = proposal.modelId;
      const request: PromptAssistanceRequest = {
        action: "improve",
        modelAware: true,
        requestId,
        models: [modelId],
        prompt: snapshot.prompt,
        candidatePrompt: edited,
        direction: snapshot.direction,
        ...this.modelInput(modelId),
        requirements: parseRequirements(this.requirements.value),
        allowCreative: this.creative?.checked === true,
        assistantModelId: proposal.assistantModelId,
        ...(this.styleReference ? { styleReference: this.styleReference } : {}),
      };
      const answer = await this.deps.bridge.invoke("assist_prompt", { request });
      if (!this.requestToken.isCurrent(token)) return;
      this.answered(requestId);
      if (this.proposals !== batch) return;
      if (batch[index]?.prompt !== edited) throw new Error(ASSISTANT_TEXT.changedDuringCheck);
      if (!this.snapshotHolds()) {
        this.setApply(false);
        this.view.notes(ASSISTANT_TEXT.sceneChanged);
        return;
      }
      const checked = checkedProposal(answer, modelId);
      if (!checked) throw new Error(ASSISTANT_MESSAGES.editedUnchecked);
      batch[index] = { ...checked, intentSuggestions: proposal.intentSuggestions };
      if (this.shown === index) this.showProposal();
      this.setApply(this.proposals.every(isAcceptable));
    } catch (error) {
      if (!this.requestToken.isCurrent(token)) return;
      this.answered(requestId);
      this.view.notes(errorText(error));
    } finally {
      if (this.requestToken.isCurrent(token)) {
        this.busy = false;
        this.refreshActions();
        this.refreshCheck();
      }
    }
  }

  private applyProposals(): void {
    if (this.proposals.length === 0 || this.apply?.disabled) return;
    const snapshot = this.snapshot;
    if (!snapshot || !this.snapshotHolds()) {
      this.view.notes(ASSISTANT_TEXT.settingsChanged);
      this.setApply(false);
      return;
    }
    if (!this.proposals.every(isAcceptable)) return;
    this.deps.inputs.applyPrompt(snapshot.prompt, { originalPrompt: snapshot.prompt, proposals: [...this.proposals] });
    this.deps.toast("Model prompts applied");
    this.working.value = snapshot.prompt;
    this.close();
  }

  /** A single text becomes the Create prompt (Add Detail); the drawer closes. */
  private applySingle(prompt: string, message: string): void {
    this.deps.inputs.applyPrompt(prompt, null);
    this.deps.toast(message);
    this.working.value = prompt;
    this.close();
  }

  /** Add Detail's token-fit check: the detail text measured for each selected model in turn. */
  private async checkFit(text: string, signal: AbortSignal): Promise<FitResult[]> {
    const { bridge, inputs, toast } = this.deps;
    if (!bridge.available) throw new Error(ASSISTANT_TEXT.noDesktop);
    const models = inputs.selected();
    if (models.length === 0) throw new Error("Select at least one image model to check token fit.");
    const results: FitResult[] = [];
    for (const model of models) {
      if (signal.aborted) return [];
      const requestId = randomUuid();
      const cancel = () => void bridge.invoke("cancel_prompt_assistance", { requestId }).catch(() => toast(ASSISTANT_TEXT.fitCancelUnconfirmed));
      signal.addEventListener("abort", cancel, { once: true });
      let answer: PromptAssistance;
      try {
        answer = await bridge.invoke("assist_prompt", {
          request: {
            action: "improve",
            modelAware: true,
            requestId,
            models: [model.id],
            prompt: text,
            candidatePrompt: text,
            direction: "",
            requirements: [],
            ...this.modelInput(model.id),
            allowCreative: false,
            assistantModelId: "manual-detail-check",
          },
        });
      } finally {
        signal.removeEventListener("abort", cancel);
      }
      if (signal.aborted) return [];
      const proposal = checkedProposal(answer, model.id);
      if (!proposal) throw new Error(ASSISTANT_MESSAGES.noTokenResult);
      results.push({ name: model.name, prompt: proposal.prompt, validation: proposal.validation, notes: capabilityNotes(proposal) });
    }
    return results;
  }

  /** Clear Private Data: nothing of the assistant's work stays in the page. */
  clearPrivate(): void {
    this.detail.clear();
    this.cancelInFlight();
    this.view.clearSuggestions();
    this.styleReference = null;
    this.dropProposals();
    this.snapshot = null;
    this.view.clear();
    const check = this.$<HTMLButtonElement>("assistantCheckEdited");
    if (check) check.hidden = true;
    this.working.value = "";
    this.workingTokens();
    this.direction.value = "";
    this.requirements.value = "";
    if (this.creative) this.creative.checked = false;
    this.requestToken.invalidate();
    this.busy = false;
    this.setApply(false);
    this.refine.clear();
    this.refreshActions();
  }
}
