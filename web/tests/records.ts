// Whole records for the tests, built by naming only what a test is about: each builder starts from
// a blank of its record, so a fixture that its record would not take fails the type check. The
// engine's documents start from the page's own blanks (what a member the engine left out reads
// as); a status starts idle, as an engine reports itself before any run.
import { BLANK_GALLERY_IMAGE, BLANK_QUEUE_ITEM, BLANK_STATUS } from "../src/create/status-doc";
import type {
  ActiveWorker,
  ArchiveFolder,
  LoraConversionResult,
  LoraConversionSource,
  LoraConversionTarget,
  LoraInstallResult,
  LoraLibraryRow,
  LoraManifest,
  LoraPackageReview,
  MediaHistory,
  MediaMetadata,
  ModelInstallResult,
  ModelManifest,
  ModelPackageReview,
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
  StoragePolicyView,
  StorageStatus,
  TerminalOutcome,
} from "../src/generated/commands";
import { BLANK_RUN, BLANK_RUN_IMAGE, BLANK_RUN_MODEL } from "../src/media/runs";
import { BLANK_MODEL } from "../src/models/definition";
import { BLANK_STORAGE_STATUS } from "../src/settings/storage-text";

export const statusDoc = (over: Partial<GenerationStatus> = {}): GenerationStatus => ({ ...BLANK_STATUS, status: "idle", ...over });

export const queueItem = (over: Partial<QueueItem> = {}): QueueItem => ({ ...BLANK_QUEUE_ITEM, ...over });

export const galleryImage = (over: Partial<GalleryImage> = {}): GalleryImage => ({ ...BLANK_GALLERY_IMAGE, ...over });

export const outcome = (over: Partial<TerminalOutcome> = {}): TerminalOutcome => ({ runId: "", status: "", error: null, name: "", ...over });

export const worker = (over: Partial<ActiveWorker> = {}): ActiveWorker => ({ role: "", outputIdentity: "", runtimeFamily: "", ...over });

export const runImage = (over: Partial<RunImage> = {}): RunImage => ({ ...BLANK_RUN_IMAGE, ...over });

export const runModel = (over: Partial<RunModel> = {}): RunModel => ({ ...BLANK_RUN_MODEL, ...over });

export const run = (over: Partial<Run> = {}): Run => ({ ...BLANK_RUN, ...over });

export const runsDoc = (...runs: Run[]): RunsDocument => ({ runs });

/** A storage status; `policy` names only the policy members a test is about. */
export const storageStatus = ({ policy, ...over }: Partial<Omit<StorageStatus, "policy">> & { policy?: Partial<StoragePolicyView> } = {}): StorageStatus => ({
  ...BLANK_STORAGE_STATUS,
  ...over,
  policy: { ...BLANK_STORAGE_STATUS.policy, ...policy },
});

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

export const archiveFolder = (over: Partial<ArchiveFolder> = {}): ArchiveFolder => ({
  folder: "",
  model: "",
  modelName: "",
  count: 0,
  coveredCount: 0,
  unreviewedCount: 0,
  concealedCount: 0,
  cover: { name: "" },
  mediaType: "image",
  ...over,
});

/** A saved file's metadata without a generation record. */
export const mediaMetadata = (over: Partial<MediaMetadata> = {}): MediaMetadata => ({
  name: "",
  mediaType: "image",
  bytes: 0,
  reviewed: false,
  complete: false,
  missingFields: [],
  ...over,
});

export const mediaHistory = (over: Partial<MediaHistory> = {}): MediaHistory => ({
  folder: "",
  images: [],
  covered: { folder: "", count: 0 },
  unreviewed: { folder: "", count: 0 },
  ...over,
});

export const modelManifest = (over: Partial<ModelManifest> = {}): ModelManifest => ({
  format: "qor-model-package",
  formatVersion: 1,
  packageId: "",
  packageVersion: "",
  name: "",
  releaseChannel: "stable",
  redistribution: "allowed",
  platform: { accelerator: "", cpu: "", deviceFamilies: [], os: "", qnnRuntime: "" },
  runtime: { id: "", version: "" },
  license: { file: "LICENSE", name: "", sourceUrl: "" },
  intakePath: "",
  installedBytes: 0,
  files: [],
  publisherKeyId: "",
  ...over,
});

export const modelReview = (over: Partial<ModelPackageReview> = {}): ModelPackageReview => ({
  dormant: false,
  incompatibleReason: null,
  installAllowed: true,
  manifest: modelManifest(),
  manifestSha256: "",
  packageKind: "image",
  publisherTrusted: false,
  reviewToken: "",
  runtimeSupported: true,
  signatureValid: true,
  ...over,
});

export const modelInstallResult = (over: Partial<ModelInstallResult> = {}): ModelInstallResult => ({
  dormant: false,
  files: 0,
  installedBytes: 0,
  name: "",
  ok: true,
  packageDeleteWarning: null,
  packageDeleted: false,
  packageId: "",
  packageKind: "image",
  publisherKeyId: "",
  validated: true,
  version: "",
  ...over,
});

export const loraRow = (over: Partial<LoraLibraryRow> = {}): LoraLibraryRow => ({ loraId: "", name: "", verified: false, ...over });

export const loraManifest = (over: Partial<LoraManifest> = {}): LoraManifest => ({
  displayName: "",
  factors: [],
  files: [],
  format: "qor-lora-package",
  formatVersion: 1,
  installedBytes: 0,
  license: { file: "LICENSE", name: "", sourceUrl: "" },
  loraId: "",
  loraVersion: "",
  publisherKeyId: "",
  rankClass: 16,
  redistribution: "allowed",
  releaseChannel: "stable",
  runtime: { id: "", version: "" },
  scale: { default: 1, minimum: 0, maximum: 1 },
  source: { bytes: 0, name: "", sha256: "", url: "" },
  triggers: [],
  useTriggerByDefault: false,
  ...over,
});

export const loraReview = (over: Partial<LoraPackageReview> = {}): LoraPackageReview => ({
  compatible: true,
  compatibleModelIds: [],
  dormant: false,
  incompatibleReason: null,
  manifest: loraManifest(),
  manifestSha256: "",
  packageFileName: "",
  publisherTrusted: false,
  qualificationStatus: "qualified",
  reviewToken: "",
  runtimeSupported: true,
  signatureValid: true,
  ...over,
});

export const loraInstallResult = (over: Partial<LoraInstallResult> = {}): LoraInstallResult => ({
  compatibleModelIds: [],
  dormant: false,
  files: 0,
  installationId: "",
  installedBytes: 0,
  loraId: "",
  name: "",
  ok: true,
  packageDeleteWarning: null,
  packageDeleted: false,
  packageFileName: null,
  publisherKeyId: "",
  recovered: false,
  repaired: false,
  validated: true,
  version: "",
  ...over,
});

export const loraSource = (over: Partial<LoraConversionSource> = {}): LoraConversionSource => ({
  token: "",
  alphaCount: 0,
  bytes: 0,
  candidateCompatible: false,
  candidateFactorCount: 0,
  candidateFamily: "",
  candidateTriggers: [],
  completePairs: 0,
  dtypes: [],
  headerBytes: 0,
  incompletePairs: 0,
  metadata: {},
  metadataAuthor: "",
  metadataBaseModel: "",
  metadataLicenseName: "",
  metadataLicenseUrl: "",
  metadataName: "",
  metadataSourceUrl: "",
  metadataVersion: "",
  name: "",
  ranks: [],
  sha256: "",
  sourceTensorCount: 0,
  targetCount: 0,
  tensorCount: 0,
  triggerSource: "",
  ...over,
});

export const conversionTarget = (over: Partial<LoraConversionTarget> = {}): LoraConversionTarget => ({
  candidateFamily: "",
  contractId: "",
  fixedScale: 1,
  maximumScale: 1,
  minimumScale: 0,
  modelId: "",
  name: "",
  rankClass: 16,
  runtime: { id: "", version: "" },
  ...over,
});

/** A converted package; `inspection` is the source as `loraSource` reads it. */
export const conversionResult = (over: Partial<LoraConversionResult> = {}): LoraConversionResult => {
  const { token: _held, ...inspection } = loraSource();
  return {
    canInstallNow: true,
    compatibleModels: [],
    factorCount: 0,
    inspection,
    installedBytes: 0,
    licenseFile: "LICENSE",
    loraId: "",
    manifestSha256: "",
    name: "",
    ok: true,
    outputName: "",
    portable: true,
    publisherKeyId: "",
    qualification: "qualified",
    qualificationRequired: false,
    sourceBytes: 0,
    sourcePreserved: true,
    stagingCleanupComplete: true,
    status: "converted",
    version: "",
    ...over,
  };
};
