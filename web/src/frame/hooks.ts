// What the screens plug into the frame. The frame calls these at the moments it owns (privacy
// switched, a view shown, the settings panel opened); each screen replaces the entries it serves.
export interface UtilitiesState {
  sourceLoaded: boolean;
  utilityChosen: boolean;
}

export interface FrameHooks {
  /** Visual Privacy went on: unload every loaded preview. */
  unloadPreviews(): void;
  /** Visual Privacy went off: load the visible previews again. */
  loadVisiblePreviews(): void;
  /** Visual Privacy went off: redraw the Compare viewer when it is open. */
  refreshCompareIfOpen(): void;
  /** The settings panel opened with a bridge: read the Privacy Controls again. */
  refreshPrivacyControls(): void;
  storageReady(): boolean;
  storageUnconfigured(): boolean;
  /** A storage policy status is known, so the storage gate has something to say. */
  storagePolicyKnown(): boolean;
  showStorageGate(): void;
  reloadStyleEngines(): void;
  rebuildUtilitiesMenu(): void;
  utilitiesState(): UtilitiesState;
}

const nothing = () => undefined;

export const hooks: FrameHooks = {
  unloadPreviews: nothing,
  loadVisiblePreviews: nothing,
  refreshCompareIfOpen: nothing,
  refreshPrivacyControls: nothing,
  storageReady: () => true,
  storageUnconfigured: () => false,
  storagePolicyKnown: () => false,
  showStorageGate: nothing,
  reloadStyleEngines: nothing,
  rebuildUtilitiesMenu: nothing,
  utilitiesState: () => ({ sourceLoaded: false, utilityChosen: false }),
};
