// Checked by the type check only, never run: calls through the page's bridge are typed by the
// native command table, so each call marked below must fail to compile. If one compiled, its
// "@ts-expect-error" would be unused and fail the check instead.
import type { Bridge } from "../../src/frame/bridge";
import type { GuardedCommand } from "../../src/generated/commands";

export function invokeIsTypedByTheCommandTable(bridge: Bridge): void {
  // Accepted: declared keys with their types; optional and absent argument objects.
  void bridge.invoke("set_ui_zoom", { scale: 1.25 });
  void bridge.invoke("queue_run_next", { index: 0, runNext: true });
  void bridge.invoke("get_models");
  void bridge.invoke("get_models", {});
  void bridge.invoke("start_generation", { request: { prompt: "a lens" } });
  void bridge.invoke("start_generation", { request: null });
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
  const picked: Promise<string> = bridge.invoke<"pick_storage_folder", string>("pick_storage_folder");
  void picked;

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
  // @ts-expect-error undefined would drop the key on its way
  void bridge.invoke("start_generation", { request: undefined });
  // @ts-expect-error a list of text, not one text
  void bridge.invoke("get_loras_for_models", { models: "a" });
  // @ts-expect-error a conversion request is its record, not any value
  void bridge.invoke("convert_lora_source", { request: null });
  // @ts-expect-error the record's members are exact: a misspelt one fails
  void bridge.invoke("convert_lora_source", { request: { ...conversion, useTrigger: true } });
  const { triggers: _dropped, ...partial } = conversion;
  // @ts-expect-error and none of them may be left out
  void bridge.invoke("convert_lora_source", { request: partial });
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
