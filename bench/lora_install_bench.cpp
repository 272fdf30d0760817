// Installing a LoRA package against the tools that do the same work on the same files.
//
//   build/bench/bench_lora_install [MiB] [folder]
//
// Packs a LoRA of MiB of payload (256 unless given) in 64 factor files below folder ($TMPDIR or
// /tmp unless given), then times the install worker as the install command runs it after its
// preflight: the package inspected again, the staging sweep, every payload file copied, hashed
// and CRC-checked in one pass, the receipt and the acceptance, the staged folder verified, flushed
// and published, and the published folder verified once more. The reference, over the same
// package in the same run: `unzip` of the payload, `sync`, and `openssl dgst -sha256` of the
// unzipped files (hashing with the processor's SHA instructions); the same with `sha256sum`, which
// lacks them, alongside. Page cache warm; the median of five interleaved pairs (QOR_BENCH_ROUNDS). The last
// line is "ratio R (goal <= 1.30)"; exit status 2 when the goal is missed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/loras/lora_install.hpp"
#include "app/models/reviewed_file.hpp"
#include "bench_util.hpp"
#include "formats/keys/signing_key.hpp"
#include "formats/lora/lora_package.hpp"
#include "formats/lora/lora_writer.hpp"
#include "lora_bench_sources.hpp"

using namespace qor;
using namespace qor::bench;

namespace {

constexpr double kGoal = 1.30;
constexpr std::size_t kFiles = 64;

fs::path pack_package(const Scratch& scratch, const Layout& layout) {
  const fs::path source = scratch / "source";
  const fs::path pack_path = scratch / "pack-definition.json";
  const fs::path license = scratch / "LICENSE.txt";
  const fs::path key = scratch / "publisher.key";
  const fs::path package = scratch / "Bench Style.qorlora";
  const std::string pack_text = formats::encode_pack_definition(write_lora_sources(source, layout));
  std::FILE* out = std::fopen(pack_path.c_str(), "wb");
  if (!out || std::fwrite(pack_text.data(), 1, pack_text.size(), out) != pack_text.size() || std::fclose(out) != 0) {
    die("cannot write " + pack_path.string());
  }
  std::mt19937_64 rng(7);
  write_random_file(license, 4096, rng);
  if (auto made = formats::create_local_signing_key(key); !made) die(made.error().message);
  if (auto packed = formats::pack_lora_package(source, pack_path, license, key, package); !packed) {
    die(packed.error().message);
  }
  fs::remove_all(source);
  return package;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  // Each file is rank x width FP16 numbers, a width of at most 262,144.
  if (mib < 1 || mib > 2048) die("MiB must be 1 to 2048");
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const Layout layout{std::to_string(kFiles) + " x " + std::to_string(mib * 1024 / kFiles) + " KiB", kFiles,
                      (mib << 20) / kFiles / 128 * 128};
  Scratch scratch("lora-install", base);
  const fs::path package = pack_package(scratch, layout);

  auto inspected = formats::inspect_lora_package(package, {});
  if (!inspected) die(inspected.error().message);
  auto identity = app::models::open_reviewed_package_file(package);
  if (!identity) die(identity.error().message);
  app::loras::LoraInstallJob job;
  job.package_path = package;
  job.lora_id = inspected->manifest.lora_id;
  job.publisher_key_id = inspected->manifest.publisher_key_id;
  job.manifest_sha256 = formats::lora_sha256_hex(*inspected);
  job.compatible_model_ids = {"bench-model"};
  job.package_file_name = package.filename().native();
  job.trusted = {inspected->manifest.publisher_key_id};
  job.reviewed_identity = *identity;
  const fs::path managed = scratch / "data/managed-loras";
  const fs::path unzipped = scratch / "unzipped";

  auto clear = [&] {
    fs::remove_all(scratch / "data");
    fs::remove_all(unzipped);
    ::sync();
  };
  auto theirs = [&](std::string_view tool) {
    shell("unzip -q " + quoted(package) + " 'payload/*' -d " + quoted(unzipped) + " && sync");
    shell(hash_all(unzipped, tool, kFiles));
  };
  const int n = rounds();
  auto [ours, reference] = median_of_pairs(
      n,
      [&] {
        auto installed = app::loras::install_lora_package_worker(job, managed);
        if (!installed) die(installed.error().message);
      },
      [&] { theirs("openssl dgst -sha256"); }, clear);
  const double user = median_time(n, [&] { theirs("sha256sum"); }, clear);
  clear();
  const bool met = report("lora-install", layout, ours, "unzip + sync + openssl dgst -sha256", reference, kGoal,
                          "unzip + sync + sha256sum", user);
  std::printf("ratio %.2f (goal <= %.2f)\n", ours / reference, kGoal);
  return met ? 0 : 2;
}
