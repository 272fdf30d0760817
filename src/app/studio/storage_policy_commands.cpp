/*
 * Connects the storage settings to the engine and to the native folder dialog. The policy commands
 * are single requests, with the POSTs going through post_storage, which adds a confirmation only
 * when the caller passes one. Picking a folder sends nothing to the engine: the dialog's answer
 * goes back to the caller as JSON.
 */
#include "app/studio/storage_policy_commands.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/exception_text.hpp"
#include "core/text.hpp"

namespace qor::app::studio {
namespace {

using engine::EngineEndpoint;
using engine::EngineLink;
using engine::HttpMethod;

constexpr std::string_view kPickerStopped = "The storage folder picker stopped unexpectedly: ";

Result<json::Value> post_storage(const EngineLink& link, EngineEndpoint endpoint, json::Value body,
                                 std::optional<std::string> confirm = std::nullopt) {
  return link.request({endpoint, HttpMethod::post, std::move(body), std::move(confirm)});
}

// The dialog's answer as text, or nothing for a cancel. Linux names are bytes: what is not
// UTF-8 is shown as U+FFFD, the path is otherwise passed on as the dialog gave it.
Result<std::optional<std::string>> pick_storage_folder_task(platform::Dialogs& dialogs) {
  platform::FileDialogRequest request;
  request.title = std::string(kStorageFolderTitle);
  QOR_TRY(std::optional<std::filesystem::path> chosen, dialogs.pick_folder(request));
  // A cancel is a success that holds no value. A dialog failure has already returned through
  // QOR_TRY, so the two outcomes stay distinct.
  if (!chosen) return std::optional<std::string>();
  return std::optional<std::string>(lossy_utf8(chosen->native()));
}

}  // namespace

Result<json::Value> get_storage_policy(const EngineLink& link) {
  return link.request({EngineEndpoint::storage_policy, HttpMethod::get, std::nullopt, std::nullopt});
}

Result<json::Value> test_storage_policy(json::Value policy, const EngineLink& link) {
  // No confirm is passed, so the default leaves the request without one, unlike activation and
  // rollback.
  return post_storage(link, EngineEndpoint::storage_policy_test, std::move(policy));
}

Result<json::Value> activate_storage_policy(json::Value policy, const EngineLink& link) {
  return post_storage(link, EngineEndpoint::storage_policy_activate, std::move(policy),
                      std::string(kStorageChangeConfirm));
}

Result<json::Value> rollback_storage_policy(const EngineLink& link) {
  // Rollback takes no policy from its caller, so the body is the empty object.
  return post_storage(link, EngineEndpoint::storage_policy_rollback, json::Object{}, std::string(kStorageChangeConfirm));
}

Result<json::Value> pick_storage_folder(platform::Dialogs& dialogs) {
  // A dialog that could not be shown is a failure too, never a silent cancel.
  QOR_TRY(std::optional<std::string> picked,
          run_catching_failures(kPickerStopped, [&] { return pick_storage_folder_task(dialogs); }));
  // The caller tells a cancel from a choice by JSON type: null here, a string below.
  if (!picked) return json::Value(nullptr);
  return json::Value(std::move(*picked));
}

Status install_storage_policy_commands(shell::Router& router, StorageServices services) {
  if (!services.dialogs) return fail(std::string("the storage folder picker needs a dialog service"));
  // Only the link is moved out here; services.dialogs must stay in place until the picker's
  // handler takes it below. The policy handlers each copy link, which keeps it alive as long as
  // they are.
  std::shared_ptr<const EngineLink> link = std::move(services.link);
  QOR_CHECK(router.install<"get_storage_policy">([link](auto&) { return get_storage_policy(*link); }));
  QOR_CHECK(router.install<"test_storage_policy">([link](auto& args) {
    return test_storage_policy(args.value("policy"), *link);
  }));
  QOR_CHECK(router.install<"activate_storage_policy">([link](auto& args) {
    return activate_storage_policy(args.value("policy"), *link);
  }));
  QOR_CHECK(router.install<"rollback_storage_policy">([link](auto&) { return rollback_storage_policy(*link); }));
  // This handler becomes the holder of the dialog service that services carried, so the reference
  // passed to pick_storage_folder stays valid for the whole call.
  QOR_CHECK(router.install<"pick_storage_folder">([dialogs = std::move(services.dialogs)](auto&) {
    return pick_storage_folder(*dialogs);
  }));
  return {};
}

}  // namespace qor::app::studio
