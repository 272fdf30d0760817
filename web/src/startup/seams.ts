// What the start-up and the polling loops hand over to screens built later: applying a status
// document (run queue and engine chip), the runs document's readers, the Archive, Compare and
// Style Studio refreshes, the storage policy, and the two flags the loops wait on. Each entry
// does nothing (or answers "not busy") until its screen replaces it.
export interface StartupSeams {
  /** A status document arrived, or none (the engine is offline). */
  applyStatus(document: unknown | null): void;
  /** Forget the current status document (the model list could not be fetched). */
  clearStatusDocument(): void;
  /** The Create controls before a model list is fetched. */
  updateCreateControls(): void;
  /** A new runs document: Compare selection, queue, Create viewer, Archive view. */
  refreshCompareSelection(): void;
  refreshQueue(): void;
  refreshCreateViewer(): void;
  refreshArchiveView(): void;
  /** The Archive's model folders; not awaited. */
  refreshArchiveFolders(): void;
  /** Style Studio's saved-style folders (its engines are the frame's hook). */
  refreshStyleFolders(): void;
  /** Review redraws after the queue (Part of the Review screen). */
  refreshReview(): void;
  /** Utilities: finished mask uploads go and the workspace redraws, after every status. */
  refreshUtilities(): void;
  /** The storage ready flag was set again: Style Studio and the open image tool redraw. */
  storageReadyChanged(): void;
  /** True while a runtime operation runs: the bring-up waits and does not touch the engine. */
  runtimeOperationActive(): boolean;
  /** True while a storage activation or rollback runs: the storage loop only waits. */
  storageChangeActive(): boolean;
  /** A storage-policy poll answered with a status. */
  storageAnswered(state: Readonly<Record<string, unknown>>): void;
  /** A storage-policy poll failed: the engine is offline, for this reason. */
  storageFailed(detail: string): void;
  /** The first load of the storage policy; it ends by scheduling the storage loop. */
  loadStoragePolicy(): void;
  /** The page-state parts of later screens: Archive mode, viewer identity, filed Review images, Model Manager. */
  initPageState(): void;
  /** Fresh random seeds for the selected models. */
  drawFreshSeeds(): void;
  /** The batch selection summary, the Create viewer's buttons and the Compare button. */
  updateStartupSummaries(): void;
  /** The privacy-controls state: refreshed now, and on every window focus with a bridge. */
  startPrivacyControls(): void;
  /** The Archive navigation to its stored mode, and the storage policy form reset. */
  restoreArchiveNavigation(): void;
  resetStoragePolicyForm(): void;
}

const nothing = () => undefined;

export const startupSeams: StartupSeams = {
  applyStatus: nothing,
  clearStatusDocument: nothing,
  updateCreateControls: nothing,
  refreshCompareSelection: nothing,
  refreshQueue: nothing,
  refreshCreateViewer: nothing,
  refreshArchiveView: nothing,
  refreshArchiveFolders: nothing,
  refreshStyleFolders: nothing,
  refreshReview: nothing,
  refreshUtilities: nothing,
  storageReadyChanged: nothing,
  runtimeOperationActive: () => false,
  storageChangeActive: () => false,
  storageAnswered: nothing,
  storageFailed: nothing,
  loadStoragePolicy: nothing,
  initPageState: nothing,
  drawFreshSeeds: nothing,
  updateStartupSummaries: nothing,
  startPrivacyControls: nothing,
  restoreArchiveNavigation: nothing,
  resetStoragePolicyForm: nothing,
};
