// Whole records for the tests, built by naming only what a test is about: each builder starts from
// a blank of its record, so a fixture that its record would not take fails the type check. The
// engine's documents start from the page's own blanks (what a member the engine left out reads
// as); a status starts idle, as an engine reports itself before any run.
import { BLANK_GALLERY_IMAGE, BLANK_QUEUE_ITEM, BLANK_STATUS } from "../src/create/status-doc";
import type {
  ActiveWorker,
  GalleryImage,
  GenerationStatus,
  InstalledRuntime,
  ModelRecord,
  QueueItem,
  Run,
  RunImage,
  RunModel,
  RunsDocument,
  RuntimeInventory,
  RuntimePackageReview,
  RuntimePackageSummary,
  RuntimeTarget,
  TerminalOutcome,
} from "../src/generated/commands";
import { BLANK_RUN, BLANK_RUN_IMAGE, BLANK_RUN_MODEL } from "../src/media/runs";
import { BLANK_MODEL } from "../src/models/definition";

export const statusDoc = (over: Partial<GenerationStatus> = {}): GenerationStatus => ({ ...BLANK_STATUS, status: "idle", ...over });

export const queueItem = (over: Partial<QueueItem> = {}): QueueItem => ({ ...BLANK_QUEUE_ITEM, ...over });

export const galleryImage = (over: Partial<GalleryImage> = {}): GalleryImage => ({ ...BLANK_GALLERY_IMAGE, ...over });

export const outcome = (over: Partial<TerminalOutcome> = {}): TerminalOutcome => ({ runId: "", status: "", error: null, name: "", ...over });

export const worker = (over: Partial<ActiveWorker> = {}): ActiveWorker => ({ role: "", outputIdentity: "", runtimeFamily: "", ...over });

export const runImage = (over: Partial<RunImage> = {}): RunImage => ({ ...BLANK_RUN_IMAGE, ...over });

export const runModel = (over: Partial<RunModel> = {}): RunModel => ({ ...BLANK_RUN_MODEL, ...over });

export const run = (over: Partial<Run> = {}): Run => ({ ...BLANK_RUN, ...over });

export const runsDoc = (...runs: Run[]): RunsDocument => ({ runs });

export const model = (over: Partial<ModelRecord> = {}): ModelRecord => ({ ...BLANK_MODEL, ...over });

/** Model ids to definitions, each built from its own members. */
export const models = (list: Readonly<Record<string, Partial<ModelRecord>>>): Record<string, ModelRecord> =>
  Object.fromEntries(Object.entries(list).map(([id, over]) => [id, model(over)]));

export const runtimeTarget = (over: Partial<RuntimeTarget> = {}): RuntimeTarget => ({ os: "", cpu: "", accelerator: "", deviceFamilies: [], ...over });

export const installedRuntime = (over: Partial<InstalledRuntime> = {}): InstalledRuntime => ({
  runtimeId: "",
  runtimeVersion: "",
  target: runtimeTarget(),
  pythonAbi: "",
  provides: [],
  dependencies: [],
  entryPoints: [],
  fileCount: 0,
  installedBytes: 0,
  licenseCount: 0,
  manifestSha256: "",
  active: false,
  supported: true,
  supportError: null,
  selectedCapabilities: 0,
  ...over,
});

export const runtimeInventory = (over: Partial<RuntimeInventory> = {}): RuntimeInventory => ({
  catalogComplete: true,
  issues: [],
  registryError: null,
  registryGeneration: 1,
  runtimes: [],
  ...over,
});

export const runtimePackage = (over: Partial<RuntimePackageSummary> = {}): RuntimePackageSummary => ({
  runtimeId: "",
  runtimeVersion: "",
  target: runtimeTarget(),
  pythonAbi: "",
  provides: [],
  dependencies: [],
  entryPoints: [],
  fileCount: 0,
  installedBytes: 0,
  licenseCount: 0,
  licenses: [],
  manifestSha256: "",
  publisherKeyId: "",
  ...over,
});

export const runtimeReview = (over: Partial<RuntimePackageReview> = {}): RuntimePackageReview => ({
  package: runtimePackage(),
  supported: true,
  supportError: null,
  compatible: true,
  compatibilityError: null,
  publisherChannel: "",
  reviewToken: "",
  ...over,
});
