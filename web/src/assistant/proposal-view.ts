// How the drawer shows one proposal: the style additions and left-out details, the proposed text,
// the encoder counts, the token label, the notes and the suggested scene requirements. Drawing
// only; the drawer decides what is shown and what the buttons may do.
import { button, el } from "../create/dom";
import {
  addedStyleDetails,
  omittedDetails,
  proposalEncoderLine,
  proposalNotes,
  proposalTokenLabel,
  suggestionLabel,
  type IntentSuggestion,
  type Proposal,
} from "./proposals";

export const MAX_SUGGESTION_TEXT = 300;

export class ProposalView {
  constructor(private readonly doc: Document) {}

  private $<T extends HTMLElement = HTMLElement>(id: string): T | null {
    return this.doc.getElementById(id) as T | null;
  }

  notes(value: string): void {
    const notes = this.$("assistantNotes");
    if (notes) notes.textContent = value;
  }

  tokenLabel(value: string): void {
    const label = this.$("assistantProposalTokens");
    if (label) label.textContent = value;
  }

  proposalText(): HTMLTextAreaElement | null {
    return this.$<HTMLTextAreaElement>("assistantProposal");
  }

  /** The added and omitted lists and the encoder details go. */
  hideLists(): void {
    for (const id of ["assistantAddedDetails", "assistantOmittedDetails", "assistantEncoders"]) {
      const section = this.$(id);
      if (section) section.hidden = true;
    }
  }

  /** Everything of the last proposals goes: text, lists, selector, encoders. */
  clear(): void {
    const text = this.proposalText();
    if (text) text.value = "";
    this.hideLists();
    this.$("assistantAddedList")?.replaceChildren();
    this.$("assistantOmittedList")?.replaceChildren();
    const selector = this.$<HTMLSelectElement>("assistantModelPreview");
    selector?.replaceChildren();
    const field = this.$("assistantModelPreviewField");
    if (field) field.hidden = true;
  }

  clearSuggestions(): void {
    this.$("assistantSuggestionList")?.replaceChildren();
    const section = this.$("assistantSuggestions");
    if (section) section.hidden = true;
  }

  /** The model selector lists the proposals by model name; hidden for a single proposal. */
  selector(names: readonly string[], shown: number): void {
    const selector = this.$<HTMLSelectElement>("assistantModelPreview");
    if (selector) {
      selector.replaceChildren(
        ...names.map((name, index) => {
          const option = el("option", { text: name });
          option.value = String(index);
          return option;
        }),
      );
      selector.value = String(shown);
    }
    const field = this.$("assistantModelPreviewField");
    if (field) field.hidden = names.length <= 1;
  }

  show(proposal: Proposal, checkHidden: boolean): void {
    this.list("assistantAddedDetails", "assistantAddedList", "assistantAddedTitle", "Proposed style additions", addedStyleDetails(proposal));
    this.list("assistantOmittedDetails", "assistantOmittedList", "assistantOmittedTitle", "Details left out", omittedDetails(proposal));
    const text = this.proposalText();
    if (text) text.value = proposal.prompt;
    const check = this.$<HTMLButtonElement>("assistantCheckEdited");
    if (check) check.hidden = checkHidden;
    const encoders = proposalEncoderLine(proposal.validation);
    const encoderSection = this.$("assistantEncoders");
    if (encoderSection) encoderSection.hidden = encoders === "";
    const line = this.$("assistantEncoderLine");
    if (line) line.textContent = encoders;
    this.tokenLabel(proposalTokenLabel(proposal));
    this.notes(proposalNotes(proposal));
  }

  private list(sectionId: string, listId: string, titleId: string, title: string, entries: string[]): void {
    const section = this.$(sectionId);
    if (section) section.hidden = entries.length === 0;
    const heading = this.$(titleId);
    if (heading) heading.textContent = `${title} (${entries.length})`;
    this.$(listId)?.replaceChildren(...entries.map((entry) => el("li", { className: "sensitive-text", text: entry })));
  }

  /** The first suggestions, each with an editable text and a "Lock wording" button. */
  suggestions(entries: IntentSuggestion[], lock: (entry: IntentSuggestion, control: HTMLButtonElement) => void): void {
    const section = this.$("assistantSuggestions");
    if (section) section.hidden = entries.length === 0;
    this.$("assistantSuggestionList")?.replaceChildren(
      ...entries.map((entry) => {
        const field = el("input", { className: "sensitive-text", attrs: { type: "text", maxlength: String(MAX_SUGGESTION_TEXT), "aria-label": suggestionLabel(entry.kind) } });
        field.value = entry.text.slice(0, MAX_SUGGESTION_TEXT);
        field.addEventListener("input", () => {
          entry.text = field.value;
        });
        const control: HTMLButtonElement = button("Lock wording", { className: "ghost-button" }, () => lock(entry, control));
        return el(
          "li",
          { className: "suggestion" },
          el("strong", { text: suggestionLabel(entry.kind) }),
          field,
          el("small", { className: "sensitive-text", text: `Your wording: ${entry.evidence}` }),
          control,
        );
      }),
    );
  }
}
