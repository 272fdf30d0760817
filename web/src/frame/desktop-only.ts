// What the page says instead when it runs without the native side (a plain browser): actions
// that need the desktop application answer with these fixed texts or mark a local preview.
export const DESKTOP_ONLY = Object.freeze({
  supportTools: "Support tools are available in the installed desktop app",
  folderSelection: "Folder selection is available in the installed desktop app",
  openDesktopApp: "Open the desktop app.",
  mockRun: "Mock run added with resolved seeds shown in the queue",
  mockValidation: "Mock Validation Passed",
  prototypeStorage: "Prototype only — live storage policy was not changed",
});
