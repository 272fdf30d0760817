// The Runtime Manager's error banner (an alert): what failed and the native reason, until the
// user dismisses it or the next operation starts.
export class ErrorBanner {
  constructor(private readonly doc: Document) {}

  wire(): void {
    this.doc.getElementById("dismissRuntimeOperationError")?.addEventListener("click", () => this.dismiss());
  }

  show(title: string, detail: string): void {
    this.set(title, detail);
    const banner = this.doc.getElementById("runtimeOperationError");
    if (banner) banner.hidden = false;
  }

  dismiss(): void {
    const banner = this.doc.getElementById("runtimeOperationError");
    if (banner) banner.hidden = true;
    this.set(null, "");
  }

  private set(title: string | null, detail: string): void {
    const heading = this.doc.getElementById("runtimeOperationErrorTitle");
    if (heading && title !== null) heading.textContent = title;
    const line = this.doc.getElementById("runtimeOperationErrorDetail");
    if (line) line.textContent = detail;
  }
}
