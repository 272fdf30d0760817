// What the frame asks of the screens at the moments it owns (privacy switched, a view shown, the
// settings panel opened). The start-up builds the frame with them, reaching screens built later.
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
