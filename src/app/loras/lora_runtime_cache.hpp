#pragma once
// The private LoRA runtime cache, "state/lora-runtime-cache": what the engine derives from an
// installed LoRA, one folder per derivation named by the installation's manifest SHA-256 and "-".
// An uninstall retires every folder of its LoRA.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "platform/layout.hpp"

namespace qor::app::loras {

std::filesystem::path lora_runtime_cache_dir(const platform::Layout& layout);

// Removes, in name order, every folder of the cache whose name begins with the digest and "-",
// each only while it is still the folder that was looked at. An absent cache succeeds untouched.
// "The installed LoRA manifest identity is invalid." unless the digest is 64 lowercase
// hexadecimal digits; "The private LoRA runtime cache root is unavailable." / "... is unsafe."
// for a cache that cannot be looked at or opened safely; "A managed LoRA entry has an invalid
// local identity." for a name that is not UTF-8; "The managed LoRA entry is redirected or
// unsafe." for a matching entry that is not a plain folder; "Could not remove the private LoRA
// runtime cache safely." when a removal fails (those before it stay removed).
Status retire_lora_runtime_cache(const std::filesystem::path& cache_root, std::string_view manifest_sha256);

}  // namespace qor::app::loras
