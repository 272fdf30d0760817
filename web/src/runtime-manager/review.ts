// A runtime package review as the "Verified Package" card shows it, and the Install rule. Pure:
// the card is drawn by installer.ts. Everything here is package data: it is shown as text only,
// and a licence address becomes a link only when it is a plain https address.
import { formatBytes } from "../media/byte-size";
import { httpsUrl } from "../frame/outside-link";
import { isRecord, text } from "../models/definition";
import { capabilityText, runtimeLabel, targetText } from "./inventory";

export type RuntimeReview = Readonly<Record<string, unknown>>;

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

function packageOf(review: RuntimeReview): Readonly<Record<string, unknown>> {
  return isRecord(review.package) ? review.package : {};
}

function licensesOf(review: RuntimeReview): Readonly<Record<string, unknown>>[] {
  const list = packageOf(review).licenses;
  return Array.isArray(list) ? list.filter(isRecord) : [];
}

function whole(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

/** The label of the reviewed package, as the confirmations and toasts name it. */
export function reviewLabel(review: RuntimeReview): string {
  return runtimeLabel(packageOf(review));
}

export function reviewProblems(review: RuntimeReview): string | null {
  const problems: string[] = [];
  if (review.supported !== true) problems.push(text(review.supportError) || "This runtime is not allowlisted by this app.");
  if (review.compatible !== true) problems.push(text(review.compatibilityError) || "This runtime is not compatible with this computer.");
  if (licensesOf(review).length === 0) problems.push(NO_LICENSE_RECORDS);
  return problems.length > 0 ? problems.join(" ") : null;
}

export function runtimeReviewView(review: RuntimeReview): RuntimeReviewView {
  const pkg = packageOf(review);
  const target = isRecord(pkg.target) ? pkg.target : {};
  const families = Array.isArray(target.deviceFamilies) ? target.deviceFamilies : [];
  return {
    name: runtimeLabel(pkg),
    target: targetText(target, ...families, pkg.pythonAbi),
    publisher: `${text(pkg.publisherKeyId) || "Unknown"} · ${text(review.publisherChannel) || "Unknown"} Channel`,
    provides: capabilityText(pkg.provides),
    requires: capabilityText(pkg.dependencies),
    size: formatBytes(pkg.installedBytes),
    files: `${whole(pkg.fileCount)} files · ${whole(pkg.licenseCount)} signed license records`,
    licenses: licensesOf(review).map((record) => ({
      component: text(record.component) || "Component",
      name: text(record.name) || "License",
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
  return review !== null && review.supported === true && review.compatible === true && licensesOf(review).length > 0 && gate.confirmed && !gate.operating;
}
