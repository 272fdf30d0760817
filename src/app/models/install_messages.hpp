/*
 * Joins fixed wording with a path and, for a failed operation, its cause.
 */
#pragma once
// The sentences with which extraction and the installed-copy checks report a file.
#include <filesystem>
#include <string>
#include <string_view>

namespace qor::app::models {

// A view of a literal, valid for the whole run; fail() callers that need a std::string copy it.
inline constexpr std::string_view kInstalledTextEncoderDirMissing = "Installed text-encoder-dir.txt is missing.";

inline std::string installed_file_missing(std::string_view path) { return "Installed file is missing: " + std::string(path); }

inline std::string declared_file_absent(std::string_view path) { return "declared file is absent: " + std::string(path); }

// Candidate /m/a.bin with error "denied" gives "Could not reuse /m/a.bin with a hardlink: denied".
inline std::string could_not_reuse(const std::filesystem::path& candidate, std::string_view error) {
  return "Could not reuse " + candidate.string() + " with a hardlink: " + std::string(error);
}

inline std::string could_not_write(std::string_view path, std::string_view error) {
  return "Could not write " + std::string(path) + ": " + std::string(error);
}

}  // namespace qor::app::models
