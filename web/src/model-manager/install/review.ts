// A model package review as the install card shows it. Pure: the card itself is drawn by
// installer.ts. Everything here is package data, so it is only ever shown as text, and the
// licence address becomes a link only when it is a plain https address.
import type { LoraManifest, ModelManifest, ModelPackageReview } from "../../generated/commands";
import { formatBytes } from "../../media/byte-size";
import { operationRequestId } from "../../frame/ids";
import { httpsUrl, outsideLink } from "../../frame/outside-link";

export { httpsUrl };

export const VIDEO_UNSUPPORTED = "Video workflows are unavailable in this hardware release.";

export type Review = ModelPackageReview;

/**
 * The review as the card holds it. A video package can never be installed in this release: it is
 * held as unsupported, with the reason shown, whatever the native review said.
 */
export function holdReview(answer: Review): Review {
  if (answer.packageKind !== "video") return answer;
  return { ...answer, installAllowed: false, runtimeSupported: false, incompatibleReason: VIDEO_UNSUPPORTED };
}

export interface ReviewView extends PackageFacts {
  name: string;
  summary: string;
  /** The compatibility line, or null when it is hidden. */
  compatibility: string | null;
}

/** The facts a package review card shows alike for model and LoRA packages, from the manifest. */
export interface PackageFacts {
  publisher: string;
  licenseName: string;
  /** The link target, or null when the licence is shown as plain text. */
  licenseUrl: string | null;
  size: string;
  runtime: string;
}

export function packageFacts(manifest: ModelManifest | LoraManifest): PackageFacts {
  return {
    publisher: manifest.publisherKeyId || "Unknown",
    licenseName: manifest.license.name || "License Unavailable",
    licenseUrl: httpsUrl(manifest.license.sourceUrl),
    size: formatBytes(manifest.installedBytes),
    runtime: `${manifest.runtime.id} ${manifest.runtime.version}`.trim(),
  };
}

/** The licence as the card shows it: a link to an https address, else its name as text. */
export function licenseElement(doc: Document, facts: PackageFacts): HTMLElement {
  if (facts.licenseUrl) return outsideLink(doc, facts.licenseName, facts.licenseUrl);
  const span = doc.createElement("span");
  span.textContent = facts.licenseName;
  return span;
}

/**
 * Writes the shared facts into a review card whose elements are named by a prefix:
 * "<prefix>Publisher", "<prefix>License", "<prefix>Size" and "<prefix>Runtime".
 */
export function showPackageFacts(doc: Document, prefix: string, facts: PackageFacts): void {
  const texts: [string, string][] = [
    ["Publisher", facts.publisher],
    ["Size", facts.size],
    ["Runtime", facts.runtime],
  ];
  for (const [name, value] of texts) {
    const element = doc.getElementById(prefix + name);
    if (element) element.textContent = value;
  }
  doc.getElementById(`${prefix}License`)?.replaceChildren(licenseElement(doc, facts));
}

export function reviewView(review: Review): ReviewView {
  const { manifest } = review;
  const summary = [manifest.platform.cpu, manifest.platform.accelerator, manifest.releaseChannel]
    .filter((value) => value !== "")
    .map((value) => value.toUpperCase())
    .join(" · ");
  const reason = review.incompatibleReason ?? "";
  return {
    name: `${manifest.name || "Unnamed Model"} ${manifest.packageVersion}`.trim(),
    summary,
    ...packageFacts(manifest),
    compatibility: !review.runtimeSupported && reason !== "" ? reason : null,
  };
}

/** The install confirmation's question. */
export function installQuestion(review: Review): string {
  const { manifest } = review;
  return `Install ${manifest.name} ${manifest.packageVersion}? The verified package will be added to AI Qor Studio.`;
}

export interface InstallGate {
  review: Review | null;
  publisherConfirmed: boolean;
  licenseConfirmed: boolean;
  installing: boolean;
}

/** A runtime the app lacks does not stop an install: the model installs and reports itself unavailable. */
export function installEnabled(gate: InstallGate): boolean {
  return gate.review !== null && gate.publisherConfirmed && gate.licenseConfirmed && gate.review.installAllowed && !gate.installing;
}

/** An install id: see operationRequestId. */
export function makeInstallId(
  source: { randomUUID?: () => string } | undefined = globalThis.crypto,
  now: () => number = Date.now,
  random: () => number = Math.random,
): string {
  return operationRequestId("install", source, now, random);
}
