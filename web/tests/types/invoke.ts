// Checked by the type check only, never run: calls through the page's bridge are typed both ways
// by the native command table, so each call or read marked below must fail to compile. If one
// compiled, its "@ts-expect-error" would be unused and fail the check instead.
import type { Bridge } from "../../src/frame/bridge";
import type { GenerationRequest, GuardedCommand } from "../../src/generated/commands";

export function invokeIsTypedByTheCommandTable(bridge: Bridge): void {
  // Accepted: declared keys with their types; optional and absent argument objects.
  void bridge.invoke("set_ui_zoom", { scale: 1.25 });
  void bridge.invoke("queue_run_next", { index: 0, runNext: true });
  void bridge.invoke("get_models");
  void bridge.invoke("get_models", {});
  void bridge.invoke("get_loras_for_models", { models: ["a", "b"] });
  void bridge.invoke("install_lora_bundle", {
    reviewToken: "t",
    licenseAcknowledged: true,
    deletePackageAfterInstall: false,
  });
  void bridge.invoke("install_lora_bundle", {
    reviewToken: "t",
    licenseAcknowledged: true,
    deletePackageAfterInstall: false,
    recoveryInstallationId: null,
  });
  void bridge.invoke("get_active_image", { kind: "preview" });

  // @ts-expect-error the scale is a number
  void bridge.invoke("set_ui_zoom", { scale: "x" });
  // @ts-expect-error no such command
  void bridge.invoke("no_such_command");
  // @ts-expect-error names match exactly, with case
  void bridge.invoke("Get_Models");
  // @ts-expect-error a command with a required key needs its arguments
  void bridge.invoke("set_visual_privacy");
  // @ts-expect-error a required key is missing
  void bridge.invoke("queue_run_next", { index: 0 });
  // @ts-expect-error a key the command does not declare
  void bridge.invoke("set_ui_zoom", { scale: 1, zoom: 2 });
  // @ts-expect-error a command without keys takes none
  void bridge.invoke("get_models", { folder: "x" });
  // @ts-expect-error injected arguments are the shell's own, never sent
  void bridge.invoke("set_ui_zoom", { scale: 1, window: "main" });
  // @ts-expect-error a list of text, not one text
  void bridge.invoke("get_loras_for_models", { models: "a" });
  // @ts-expect-error the active image is the preview or the output, nothing else
  void bridge.invoke("get_active_image", { kind: "poster" });
}

export function recordArgumentsAreTheirRecords(bridge: Bridge): void {
  const generation: GenerationRequest = { model: "qor-sketch", prompt: "a lens", imageCount: 2 };
  void bridge.invoke("start_generation", { request: generation });
  // A single-model request carries the model's settings as members of its own.
  void bridge.invoke("start_generation", { request: { model: "qor-sketch", prompt: "a lens", steps: 4 } });
  void bridge.invoke("set_image_preview_state", { request: { name: "a/b.png", previewState: "covered" } });
  void bridge.invoke("set_run_state", { request: { runId: "run-1", pinned: true } });

  // @ts-expect-error the arguments are an object of keys, not the request itself
  void bridge.invoke("start_generation", 42);
  // @ts-expect-error the request is its record, not any value
  void bridge.invoke("start_generation", { request: 42 });
  // @ts-expect-error nor null: the router would pass it, but the page never sends one
  void bridge.invoke("start_generation", { request: null });
  // @ts-expect-error undefined would drop the key on its way
  void bridge.invoke("start_generation", { request: undefined });
  // @ts-expect-error the request needs its model
  void bridge.invoke("start_generation", { request: { prompt: "a lens" } });
  // @ts-expect-error a preview is covered or revealed
  void bridge.invoke("set_image_preview_state", { request: { name: "a/b.png", previewState: "hidden" } });
  // @ts-expect-error a closed record's members are exact: a misspelt one fails
  void bridge.invoke("set_run_state", { request: { runId: "run-1", pinned: true, pined: false } });

  const conversion = {
    sourceToken: "t",
    modelIds: ["zimage-turbo"],
    loraId: "ember-fire2",
    loraVersion: "1.0.0",
    displayName: "Ember",
    triggers: [],
    useTriggerByDefault: false,
  };
  void bridge.invoke("convert_lora_source", { request: conversion });
  // @ts-expect-error a conversion request is its record, not null
  void bridge.invoke("convert_lora_source", { request: null });
  // @ts-expect-error the record's members are exact: a misspelt one fails
  void bridge.invoke("convert_lora_source", { request: { ...conversion, useTrigger: true } });
  const { triggers: _dropped, ...partial } = conversion;
  // @ts-expect-error and none of them may be left out
  void bridge.invoke("convert_lora_source", { request: partial });
}

export async function answersAreTypedByTheCommandTable(bridge: Bridge): Promise<void> {
  const receipt = await bridge.invoke("start_generation", { request: { model: "qor-sketch", prompt: "a lens" } });
  const runId: string = receipt.runId;
  const batch: number = receipt.batchReceipt.batchNumber;
  void runId;
  void batch;
  // @ts-expect-error a member the receipt does not declare
  void receipt.queuePosition;
  // @ts-expect-error nor one of its records
  void receipt.batchReceipt.runId;

  const folder: string | null = await bridge.invoke("pick_storage_folder");
  void folder;
  // @ts-expect-error the picker answers null when the dialog is cancelled
  const chosen: string = await bridge.invoke("pick_storage_folder");
  void chosen;

  const status = await bridge.invoke("get_generation_status");
  const first = status.queueItems[0];
  if (first) void first.queueItemId;
  // @ts-expect-error the status document's queue items hold no such member
  if (first) void first.prompt;

  const zoom = await bridge.invoke("set_ui_zoom", { scale: 1 });
  const nothing: null = zoom;
  void nothing;

  const models = await bridge.invoke("get_models");
  for (const model of Object.values(models.models)) {
    void model.displayName;
    // @ts-expect-error a model record holds no such member
    void model.title;
  }
}

export function eventsAreTypedByTheEventTable(bridge: Bridge): void {
  void bridge.listen("close-blocked", ({ payload }) => void payload.toUpperCase());
  void bridge.listen("visual-privacy-changed", ({ payload }) => void (payload.enabled === true));
  void bridge.listen("lora-conversion-progress", ({ payload }) => void payload.percent.toFixed(0));
  // @ts-expect-error no such event
  void bridge.listen("visual-privacy-change", () => undefined);
  // @ts-expect-error the privacy payload has no such member
  void bridge.listen("visual-privacy-changed", ({ payload }) => void payload.on);
}

// The dialog guard covers exactly the commands that open a native file or folder dialog.
export const guarded: GuardedCommand[] = [
  "convert_lora_source",
  "export_support_bundle",
  "pick_and_upload_image",
  "pick_lora_bundle",
  "pick_lora_conversion_source",
  "pick_model_bundle",
  "pick_runtime_package",
  "pick_storage_folder",
];
// @ts-expect-error a command without a dialog is not guarded
export const unguarded: GuardedCommand = "get_models";
