// Dark or light palette; the style sheet keys every colour on the body class "light".
import { readTheme, STORAGE_KEYS, writeText, type ThemeName } from "./storage-keys";

export class Theme {
  constructor(
    private readonly body: HTMLElement,
    private readonly toggle: HTMLElement | null,
  ) {}

  current(): ThemeName {
    return this.body.classList.contains("light") ? "light" : "dark";
  }

  set(name: string): void {
    const light = name === "light";
    this.body.classList.toggle("light", light);
    const glyph = this.toggle?.querySelector(".theme-glyph");
    const label = this.toggle?.querySelector(".theme-label");
    if (glyph) glyph.textContent = light ? "☾" : "☼";
    if (label) label.textContent = light ? "Dark" : "Light";
    writeText(STORAGE_KEYS.theme, light ? "light" : "dark");
  }

  toggleTheme(): void {
    this.set(this.current() === "light" ? "dark" : "light");
  }

  restore(): void {
    this.set(readTheme());
  }
}
