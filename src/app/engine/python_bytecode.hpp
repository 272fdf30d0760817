#pragma once
// Stray Python bytecode in runtime deployments: ".pyc" files that no receipt vouches for are
// removed before the runtimes are read, so that an interpreter never prefers them to the sources.
#include <cstdint>
#include <filesystem>

#include "core/result.hpp"

namespace qor::app::engine {

// Removes every file with the extension "pyc" (any letter case) below root and returns how many.
// A missing root is 0 files. A root that is not a folder, or any link or mount point inside the
// tree, stops the walk; files already removed stay removed.
Result<std::uint64_t> clean_python_runtime_root(const std::filesystem::path& root);

// The walk itself: walks the open folder dir (whose path is path for messages) and adds the
// files removed to count.
Status remove_stale_python_bytecode(int dir, const std::filesystem::path& path, std::uint64_t& count);

}  // namespace qor::app::engine
