#pragma once
// The page's conversion commands: get_lora_conversion_targets lists the image models a LoRA can be
// converted for, pick_lora_conversion_source inspects a chosen .safetensors file and keeps it
// under a source token, and convert_lora_source turns a token into a signed package at a chosen
// destination and keeps that package's review, so the page can go straight on to install it.
#include <filesystem>
#include <functional>
#include <memory>

#include "app/conversion/conversion_pipeline.hpp"
#include "app/conversion/lora_source_store.hpp"
#include "app/loras/lora_review.hpp"
#include "app/shell/operation_coordinator.hpp"
#include "app/shell/router.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"
#include "platform/desktop/dialogs.hpp"

namespace qor::app::conversion {

// What the commands reach besides their arguments, all handed in by whoever builds them: the
// engine's model list, the coordinator, the source and review stores.
struct ConversionServices {
  std::shared_ptr<platform::Dialogs> dialogs;
  // The engine's answer to GET /api/models.
  std::function<Result<json::Value>()> model_list{};
  shell::OperationCoordinator* coordinator = nullptr;
  LoraSourceStore* sources = nullptr;
  loras::LoraPackageReviewStore* reviews = nullptr;
  ConverterSite site;
  // Named in no message: review failures are scrubbed of it.
  std::filesystem::path managed_lora_root;
};

// {targets}: every installed image model a LoRA can be converted for. The engine's error unchanged.
Result<json::Value> get_lora_conversion_targets(const ConversionServices& services);

// Null when the open dialog is cancelled; else the inspection with its source token.
Result<json::Value> pick_lora_conversion_source(const ConversionServices& services);

// Null when the save dialog is cancelled; else the conversion's result with installReviewToken or
// installReviewError. Progress goes to the page through emit. A request that cannot be read is
// refused before anything else, as the router refuses an argument.
Result<json::Value> convert_lora_source(const json::Value& request, const ConversionServices& services,
                                        const ConversionProgressSink& emit);

// The pipeline, then the review of the package it wrote.
Result<json::Value> run_lora_conversion(const ConversionJob& job, const ConversionServices& services,
                                        const ConversionProgressSink& emit);

// Installs the three bodies; progress events go to the calling application.
Status install_conversion_commands(shell::Router& router, std::shared_ptr<const ConversionServices> services);

}  // namespace qor::app::conversion
