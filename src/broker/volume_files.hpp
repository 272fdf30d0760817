#pragma once
// The runtime volume's companion files (the signed manifest and its signature) as the volume
// check reads them: no-follow, never past the size the release pins for them plus one byte, and
// genuine only when size and SHA-256 both equal the pinned ones.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "broker/protocol/runtime_volume_release.hpp"
#include "core/result.hpp"

namespace qor::broker {

// Compares the content with the release entry named by the path's last component: "Runtime-volume
// file name is invalid." when there is none or it is not UTF-8, the entry's lookup failure, or
// "Runtime-volume file differs from the bundled release: <name>" (the digest is computed only when
// the size matches).
Status check_release_file(const std::vector<ReleaseFile>& files, const std::filesystem::path& path,
                          std::string_view content);

// Reads the file named name in folder, a regular file opened without following a link, up to its
// pinned size and one byte more, then checks it with check_release_file. A read failure is
// read_failure followed by the system's text.
Result<std::string> read_release_file(const std::vector<ReleaseFile>& files, const std::filesystem::path& folder,
                                      std::string_view name, std::string_view read_failure);

}  // namespace qor::broker
