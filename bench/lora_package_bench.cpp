// Packing and inspecting a LoRA package, each against the tools that do the same work on the same
// bytes.
//
//   build/bench/bench_lora_package [MiB] [folder]
//
// Two layouts: 64 factor files of MiB each (2 unless given), and 8,192 factor files (4,096
// factors, the most a package may declare) of a quarter of that; the scratch files go below folder
// ($TMPDIR or /tmp unless given). For each it writes the source files, then times:
// - pack: pack_lora_package (hash the sources, write and flush the package, inspect it again)
//   against `openssl dgst -sha256` of the sources, `cp -r` of them, `sync` and `openssl dgst
//   -sha256` of the copies. Goal: at most 1.30x;
// - inspect: inspect_lora_package against `openssl dgst -sha256` of the package. Goal: at most
//   1.05x.
// Page cache warm; the median of five interleaved pairs (QOR_BENCH_ROUNDS). Exit status 2 when a goal is
// missed.
#include <unistd.h>

#include <cstdlib>

#include "bench_util.hpp"
#include "lora_bench_sources.hpp"
#include "formats/lora/lora_package.hpp"
#include "formats/lora/lora_writer.hpp"
#include "formats/keys/signing_key.hpp"

using namespace qor;
using namespace qor::bench;

namespace {

bool run_layout(const Layout& layout, const fs::path& base) {
  Scratch scratch("lora", base);
  const fs::path source = scratch / "source";
  const fs::path pack_path = scratch / "pack-definition.json";
  const fs::path license = scratch / "LICENSE.txt";
  const fs::path key = scratch / "publisher.key";
  const fs::path package = scratch / "ink.qorlora";
  const fs::path copy = scratch / "copy";
  std::FILE* out = std::fopen(pack_path.c_str(), "wb");
  const std::string pack_text = formats::encode_pack_definition(write_lora_sources(source, layout));
  if (!out || std::fwrite(pack_text.data(), 1, pack_text.size(), out) != pack_text.size() || std::fclose(out) != 0) {
    die("cannot write " + pack_path.string());
  }
  std::mt19937_64 rng(7);
  write_random_file(license, 4096, rng);
  if (auto made = formats::create_local_signing_key(key); !made) die(made.error().message);
  const int n = rounds();
  bool met = true;

  {
    auto clear = [&] {
      fs::remove(package);
      fs::remove_all(copy);
      ::sync();
    };
    auto theirs = [&](std::string_view tool) {
      shell(hash_all(source, tool, layout.files));
      shell("cp -r " + quoted(source) + " " + quoted(copy) + " && sync");
      shell(hash_all(copy, tool, layout.files));
    };
    auto [ours, reference] = median_of_pairs(
        n,
        [&] {
          auto packed = formats::pack_lora_package(source, pack_path, license, key, package);
          if (!packed) die(packed.error().message);
        },
        [&] { theirs("openssl dgst -sha256"); }, clear);
    double user = median_time(n, [&] { theirs("sha256sum"); }, clear);
    clear();
    met &= report("pack", layout, ours, "openssl + cp -r + sync + openssl", reference, 1.30,
                  "sha256sum + cp -r + sync + sha256sum", user);
  }
  if (auto packed = formats::pack_lora_package(source, pack_path, license, key, package); !packed) {
    die(packed.error().message);
  }

  {
    auto [ours, reference] = median_of_pairs(
        n,
        [&] {
          auto inspected = formats::inspect_lora_package(package, {});
          if (!inspected) die(inspected.error().message);
        },
        [&] { shell("openssl dgst -sha256 " + quoted(package) + " > /dev/null"); }, [] {});
    double user = median_time(n, [&] { shell("sha256sum " + quoted(package) + " > /dev/null"); });
    met &= report("inspect", layout, ours, "openssl dgst -sha256", reference, 1.05, "sha256sum", user);
  }
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2;
  // A tensor dimension may be 262,144 at most, and 8,192 files of a quarter each must stay within
  // a package's 8 GiB.
  if (mib < 1 || mib > 3) die("MiB must be 1, 2 or 3");
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const std::size_t bytes = mib << 20;
  const Layout layouts[] = {{"64 x " + std::to_string(mib) + " MiB", 64, bytes},
                            {"8192 x " + std::to_string(mib * 256) + " KiB", 8192, bytes / 4}};
  bool met = true;
  for (const Layout& layout : layouts) met &= run_layout(layout, base);
  return met ? 0 : 2;
}
