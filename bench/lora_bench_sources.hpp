#pragma once
// The LoRA benchmarks' source files: factor tensors of random bytes and the pack definition that
// declares them, for a layout of equal files.
#include <random>
#include <string>

#include "bench_util.hpp"
#include "formats/lora/lora_records.hpp"
#include "formats/lora_fixture.hpp"

namespace qor::bench {

inline constexpr std::uint64_t kLoraBenchRank = 64;

// Writes the factor files of a layout below source and returns the pack definition that declares
// them (bytes_each must be a multiple of 128: a tensor is rank x width FP16 numbers).
inline formats::PackDefinition write_lora_sources(const fs::path& source, const Layout& layout) {
  formats::PackDefinition pack = test::pack_definition_of(test::valid_lora_manifest());
  pack.rank_class = kLoraBenchRank;
  pack.factors.clear();
  const std::uint64_t width = layout.bytes_each / (2 * kLoraBenchRank);
  std::mt19937_64 rng(47);
  for (std::size_t i = 0; i < layout.files / 2; ++i) {
    const std::string stem = "b" + std::to_string(i);
    formats::FactorRecord f = test::lora_factor("blocks." + std::to_string(i) + ".attn", stem);
    f.rank = kLoraBenchRank;
    f.a.shape = {kLoraBenchRank, width};
    f.b.shape = {width, kLoraBenchRank};
    for (const auto* tensor : {&f.a, &f.b}) {
      write_random_file(source / tensor->path.substr(std::string_view("payload/").size()), layout.bytes_each, rng);
    }
    pack.factors.push_back(std::move(f));
  }
  return pack;
}

}  // namespace qor::bench
