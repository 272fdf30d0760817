#pragma once
// The native file, folder, save and message dialogs, behind an interface so that tests can script
// the user's answers. Each call blocks until the user closes the dialog; a cancelled dialog is no
// failure (nullopt), a dialog that cannot be shown is.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace qor::platform {

// One entry of a dialog's type list: a name ("Images") and extensions without dots ("png").
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const FileFilter&) const = default;
};

struct FileDialogRequest {
  std::string title;
  std::vector<FileFilter> filters;                     // empty: every file
  std::optional<std::filesystem::path> start_folder;   // unset: the dialog's own choice
  std::string proposed_name;                           // save dialogs only
  bool operator==(const FileDialogRequest&) const = default;
};

enum class MessageKind { info, warning, error };

struct MessageRequest {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::info;
  bool operator==(const MessageRequest&) const = default;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // One existing file.
  virtual Result<std::optional<std::filesystem::path>> open_file(const FileDialogRequest& request) = 0;
  // One folder (filters and proposed name are not used).
  virtual Result<std::optional<std::filesystem::path>> pick_folder(const FileDialogRequest& request) = 0;
  // A destination file; it may not exist yet.
  virtual Result<std::optional<std::filesystem::path>> save_file(const FileDialogRequest& request) = 0;
  // A message with one acknowledgement.
  virtual Status show_message(const MessageRequest& request) = 0;
  // A question answered yes (true) or no.
  virtual Result<bool> confirm(const MessageRequest& request) = 0;
};

}  // namespace qor::platform
