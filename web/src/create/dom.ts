// Small builders for the elements the Create screen draws. Text always enters as text, never
// as markup: names and descriptions come from the engine.
type Child = Node | string | null | undefined | false;

export interface Props {
  className?: string;
  text?: string;
  attrs?: Record<string, string>;
}

export function el<K extends keyof HTMLElementTagNameMap>(tag: K, props: Props = {}, ...children: Child[]): HTMLElementTagNameMap[K] {
  const element = document.createElement(tag);
  if (props.className) element.className = props.className;
  if (props.text !== undefined) element.textContent = props.text;
  for (const [name, value] of Object.entries(props.attrs ?? {})) element.setAttribute(name, value);
  for (const child of children) if (child) element.append(child);
  return element;
}

export function button(text: string, props: Props = {}, onClick?: (event: MouseEvent) => void): HTMLButtonElement {
  const element = el("button", { ...props, text });
  element.type = "button";
  if (onClick) element.addEventListener("click", onClick);
  return element;
}

/** The element of a focus key inside a container. */
export function byFocusKey(container: ParentNode, key: string): HTMLElement | null {
  return container.querySelector<HTMLElement>(`[data-focus-key="${CSS.escape(key)}"]`);
}

/** The focus key of the focused element when it lies inside the container. */
export function focusedKey(container: Element): string | null {
  const focused = container.ownerDocument.activeElement;
  if (!(focused instanceof HTMLElement) || !container.contains(focused)) return null;
  return focused.closest<HTMLElement>("[data-focus-key]")?.dataset.focusKey ?? null;
}

export function setText(id: string, text: string): void {
  const element = document.getElementById(id);
  if (element) element.textContent = text;
}
