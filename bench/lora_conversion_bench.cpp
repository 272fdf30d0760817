// The two reads of a LoRA conversion that see every byte, each against a tool doing the same work
// over the same bytes:
// - inspect: inspect_safetensors_lora of a source of 1 GiB (512 BF16 factors of 2 MiB, a Krea 2
//   candidate), which hashes it, against `openssl dgst -sha256` of the file (hashing with the
//   processor's SHA instructions). Goal: not slower (ratio at most 1.00); `sha256sum` alongside;
// - verify: check_krea2_factor_inventory of the Krea 2 factor set (512 FP16 files, about 229 MB),
//   which reads every value and checks it without hashing, against a plain read of the 512 files
//   (`cat`). Goal: not slower; `sha256sum` of them alongside.
//
//   build/bench/bench_lora_conversion [MiB] [folder]
//
// MiB sets the source's size (1024 unless given, a multiple of 64); the scratch files go below
// folder ($TMPDIR or /tmp unless given). Data is random (the factors' values finite), written once;
// page cache warm; the median of five interleaved pairs (QOR_BENCH_ROUNDS). Exit status 2 when a goal is
// missed.
#include <cstdio>
#include <cstdlib>
#include <random>

#include "bench_util.hpp"
#include "formats/conversion/lora_converted_factors.hpp"
#include "formats/conversion/lora_factor_layout.hpp"
#include "formats/conversion/lora_safetensors.hpp"
#include "lora/safetensors_writer.hpp"

using namespace qor;
using namespace qor::bench;

namespace {

constexpr std::uint64_t kRank = 32;

// Writes random bytes (each word masked) into the file from offset on; "r+b" keeps what is
// before, "wb" makes a new file.
void fill_random(const fs::path& path, const char* mode, std::uint64_t offset, std::uint64_t bytes,
                 std::uint64_t mask, std::mt19937_64& rng) {
  std::FILE* f = std::fopen(path.c_str(), mode);
  if (!f || std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) die("cannot write " + path.string());
  std::vector<std::uint64_t> chunk(1 << 16);
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& w : chunk) w = rng() & mask;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, chunk.size() * 8));
    if (std::fwrite(chunk.data(), 1, n, f) != n) die("cannot write " + path.string());
    done += n;
  }
  if (std::fclose(f) != 0) die("cannot write " + path.string());
}

bool inspect_source(const fs::path& base, std::uint64_t mib) {
  Scratch scratch("lora-source", base);
  const fs::path path = scratch / "source.safetensors";
  // 512 factors of rank 32 sharing the size evenly.
  const std::uint64_t width = (mib << 20) / (512 * kRank * 2);
  devkit::SafetensorsHeader header;
  for (int i = 0; i < 256; ++i) {
    header.add("blocks." + std::to_string(i) + ".lora_down.weight", "BF16", {kRank, width});
    header.add("blocks." + std::to_string(i) + ".lora_up.weight", "BF16", {width, kRank});
  }
  const std::string text = header.text();
  if (auto written = devkit::write_safetensors(path, header); !written) die(written.error().message);
  std::mt19937_64 rng(53);
  fill_random(path, "r+b", 8 + text.size(), header.data_bytes(), ~std::uint64_t{0}, rng);

  const int n = rounds();
  auto [ours, reference] = median_of_pairs(
      n,
      [&] {
        auto inspected = formats::inspect_safetensors_lora(path);
        if (!inspected) die(inspected.error().message);
        if (inspected->candidate_family != "krea2") die("the source is no Krea 2 candidate");
      },
      [&] { shell("openssl dgst -sha256 " + quoted(path) + " > /dev/null"); }, [] {});
  const double user = median_time(n, [&] { shell("sha256sum " + quoted(path) + " > /dev/null"); });
  return report("inspect", {std::to_string(mib) + " MiB source", 1, mib << 20}, ours, "openssl dgst -sha256",
                reference, 1.0, "sha256sum", user);
}

bool verify_factors(const fs::path& base) {
  Scratch scratch("lora-factors", base);
  const fs::path factors = scratch / "lora-conversion-staging/ink-0123456789abcdef01234567/factors";
  fs::create_directories(factors);
  const formats::FactorLayout& layout = formats::krea2_factor_layout();
  const std::vector<formats::FactorRecord> records = formats::layout_factor_records(layout);
  std::mt19937_64 rng(54);
  std::uint64_t total = 0;
  for (const formats::FactorRecord& r : records) {
    for (const formats::FactorTensor* t : {&r.a, &r.b}) {
      const fs::path file = factors / t->path.substr(std::string_view("payload/factors/").size());
      const std::uint64_t bytes = 2 * t->shape[0] * t->shape[1];
      // No value with every exponent bit set: the top exponent bit of each is cleared.
      fill_random(file, "wb", 0, bytes, 0xbfffbfffbfffbfff, rng);
      total += bytes;
    }
  }
  const int n = rounds();
  auto [ours, reference] = median_of_pairs(
      n,
      [&] {
        if (auto checked = formats::check_krea2_factor_inventory(factors, records); !checked) {
          die(checked.error().message);
        }
      },
      [&] { shell(hash_all(factors, "cat", 2 * records.size())); }, [] {});
  const double user = median_time(n, [&] { shell(hash_all(factors, "sha256sum", 2 * records.size())); });
  return report("verify", {"Krea 2, 512 files", 2 * records.size(), total / (2 * records.size())}, ours,
                "cat (a plain read)", reference, 1.0, "sha256sum", user);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (mib < 64 || mib % 64 != 0 || mib > 8000) die("MiB must be a multiple of 64 from 64 to 7936");
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  bool met = inspect_source(base, mib);
  met &= verify_factors(base);
  return met ? 0 : 2;
}
