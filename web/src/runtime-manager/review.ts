// A runtime package review as the "Verified Package" card shows it, and the Install rule. Pure:
// the card is drawn by installer.ts. Everything here is package data: it is shown as text only,
// and a licence address becomes a link only when it is a plain https address.
import { formatBytes } from "../media/byte-size";
import { httpsUrl } from "../frame/outside-link";
import type { RuntimePackageReview } from "../generated/commands";
import { capabilityText, runtimeLabel, targetText } from "./inventory";

export type RuntimeReview = RuntimePackageReview;

export interface LicenseRecordView {
  component: string;
  name: string;
  /** The https address of the authoritative source, or null when there is no safe link. */
  url: string | null;
}

export interface RuntimeReviewView {
  name: string;
  target: string;
  publisher: string;
  provides: string;
  requires: string;
  size: string;
  files: string;
  licenses: LicenseRecordView[];
  /** The compatibility line, or null when there is no problem. */
  problems: string | null;
}

export const NO_LICENSE_RECORDS = "A runtime package must contain signed license records.";

/** The label of the reviewed package, as the confirmations and toasts name it. */
export function reviewLabel(review: RuntimeReview): string {
  return runtimeLabel(review.package);
}

export function reviewProblems(review: RuntimeReview): string | null {
  const problems: string[] = [];
  if (!review.supported) problems.push(review.supportError || "This runtime is not allowlisted by this app.");
  if (!review.compatible) problems.push(review.compatibilityError || "This runtime is not compatible with this computer.");
  if (review.package.licenses.length === 0) problems.push(NO_LICENSE_RECORDS);
  return problems.length > 0 ? problems.join(" ") : null;
}

export function runtimeReviewView(review: RuntimeReview): RuntimeReviewView {
  const pkg = review.package;
  return {
    name: runtimeLabel(pkg),
    target: targetText(pkg.target, ...pkg.target.deviceFamilies, pkg.pythonAbi),
    publisher: `${pkg.publisherKeyId || "Unknown"} · ${review.publisherChannel || "Unknown"} Channel`,
    provides: capabilityText(pkg.provides),
    requires: capabilityText(pkg.dependencies),
    size: formatBytes(pkg.installedBytes),
    files: `${pkg.fileCount} files · ${pkg.licenseCount} signed license records`,
    licenses: pkg.licenses.map((record) => ({
      component: record.component || "Component",
      name: record.name || "License",
      url: httpsUrl(record.sourceUrl),
    })),
    problems: reviewProblems(review),
  };
}

export interface RuntimeInstallGate {
  review: RuntimeReview | null;
  confirmed: boolean;
  operating: boolean;
}

export function runtimeInstallEnabled(gate: RuntimeInstallGate): boolean {
  const { review } = gate;
  return review !== null && review.supported && review.compatible && review.package.licenses.length > 0 && gate.confirmed && !gate.operating;
}
