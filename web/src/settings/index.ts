// Workspace Settings put together once: the storage policy and everything that shows it, the
// Privacy Controls and Clear Private Data. The frame's panel opens and closes it; the start-up
// and the storage loop hand it their answers.
import type { Frame } from "../frame";
import { PrivacyControls } from "./privacy-controls";
import { PrivateData } from "./private-data";
import { StorageSettings, type StorageSettingsDeps } from "./storage-settings";

export interface WorkspaceSettingsDeps {
  frame: Frame;
  loop: StorageSettingsDeps["loop"];
  readyChanged(): void;
  clearNegativePrompts(): void;
  redrawComposer(): void;
}

export function createWorkspaceSettings(deps: WorkspaceSettingsDeps) {
  const { frame } = deps;
  const doc = document;
  const toast = (text: string, error = false) => frame.toast.show(text, error);
  const confirm = (message: string) => frame.confirm(message);
  const storage = new StorageSettings({
    doc,
    bridge: frame.bridge,
    toast,
    confirm,
    privacy: frame.privacy,
    panel: frame.settings,
    loop: deps.loop,
    readyChanged: () => deps.readyChanged(),
  });
  const privacyControls = new PrivacyControls(doc, frame.bridge);
  const privateData = new PrivateData({
    doc,
    bridge: frame.bridge,
    toast,
    confirm,
    clearNegativePrompts: () => deps.clearNegativePrompts(),
    redrawComposer: () => deps.redrawComposer(),
  });

  return {
    storage,
    privacyControls,
    privateData,

    wire(): void {
      storage.wire();
      privacyControls.wire();
      privateData.wire();
    },

    /** Start-up: the Privacy Controls now and on every window focus. */
    startPrivacyControls(): void {
      if (!frame.bridge.available) return;
      void privacyControls.refresh();
      window.addEventListener("focus", () => void privacyControls.refresh());
    },
  };
}

export type WorkspaceSettings = ReturnType<typeof createWorkspaceSettings>;
