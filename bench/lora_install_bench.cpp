// Installing a LoRA package against the limit of that work on the same files.
//
//   build/bench/bench_lora_install [MiB ...] [--folder DIR]
//
// For each size (64, 1024 and 4096 MiB unless given) it packs a LoRA of that much payload in
// factor files of at most 32 MiB (64 files at least) below DIR ($TMPDIR unless given), then times
// the install worker as the install command runs it after its preflight: the package inspected
// again, the staging sweep, every payload file copied, CRC-checked and hashed in one pass, the
// receipt and the acceptance, the staged folder checked, flushed and published, and the published
// folder verified once more. Once in this process ("lora-install"), and once as a fresh process
// that starts, installs and exits ("lora-fresh"), as a user's first install after a start pays
// for loading and first touches too. The reference, over the same files in the same run: `cp -r`
// of the payload, `sync` and one `openssl dgst -sha256` over the copy, the limit of a copy and one
// hash. Page cache warm; the median of interleaved pairs (9 up to 256 MiB, 5 up to 1 GiB, 3
// beyond, or QOR_BENCH_ROUNDS).
// Goal: within 1.2x. Alongside, `unzip`, `sync` and openssl over the unzipped files. Exit status 2
// when a goal is missed.
#include <spawn.h>
#include <sys/wait.h>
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

extern char** environ;

using namespace qor;
using namespace qor::bench;

namespace {

constexpr double kGoal = 1.2;
constexpr std::string_view kInstallOnce = "--install-once";

// Factor files of at most 32 MiB each: a tensor's width stays within the manifest's bound.
Layout layout_of(std::size_t mib) {
  const std::size_t files = std::max<std::size_t>(64, (mib + 31) / 32 / 2 * 2);
  return {std::to_string(mib) + " MiB, " + std::to_string(files) + " files", files, (mib << 20) / files / 128 * 128};
}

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
  return package;  // the source stays for the reference's copy
}

// The worker's job for the package, as the install command builds it after its preflight.
app::loras::LoraInstallJob job_for(const fs::path& package, std::string lora_id, std::string key_id,
                                   std::string manifest_sha256) {
  app::loras::LoraInstallJob job;
  job.package_path = package;
  job.lora_id = std::move(lora_id);
  job.publisher_key_id = key_id;
  job.manifest_sha256 = std::move(manifest_sha256);
  job.compatible_model_ids = {"bench-model"};
  job.package_file_name = package.filename().native();
  job.trusted = {std::move(key_id)};
  auto identity = app::models::open_reviewed_package_file(package);
  if (!identity) die(identity.error().message);
  job.reviewed_identity = *identity;
  return job;
}

void install(const app::loras::LoraInstallJob& job, const fs::path& managed) {
  auto installed = app::loras::install_lora_package_worker(job, managed);
  if (!installed) die(installed.error().message);
}

// The fresh process: argv after kInstallOnce is the package, the managed root, the LoRA id, the
// publisher key id and the manifest's SHA-256.
int install_once(char** argv) {
  install(job_for(argv[0], argv[2], argv[3], argv[4]), argv[1]);
  return 0;
}

void run_fresh(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) die("cannot start");
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the fresh install failed");
}

bool run_size(const fs::path& base, std::size_t mib) {
  const Layout layout = layout_of(mib);
  Scratch scratch("lora-install", base);
  const fs::path package = pack_package(scratch, layout);
  auto inspected = formats::inspect_lora_package(package, {});
  if (!inspected) die(inspected.error().message);
  const std::string lora_id = inspected->manifest.lora_id;
  const std::string key_id = inspected->manifest.publisher_key_id;
  const std::string manifest_sha256 = formats::lora_sha256_hex(*inspected);
  const app::loras::LoraInstallJob job = job_for(package, lora_id, key_id, manifest_sha256);
  const fs::path managed = scratch / "data/managed-loras";
  const fs::path copy = scratch / "copy";
  const fs::path unzipped = scratch / "unzipped";

  auto clear = [&] {
    fs::remove_all(scratch / "data");
    fs::remove_all(copy);
    fs::remove_all(unzipped);
    ::sync();
  };
  auto theirs = [&] { shell(copy_sync_hash(scratch / "source", copy, layout.files)); };
  const int n = pair_rounds(std::uint64_t{mib} << 20);
  const auto [ours, reference] = median_of_pairs(n, [&] { install(job, managed); }, theirs, clear);
  const std::vector<std::string> fresh_args{"bench_lora_install", std::string(kInstallOnce), package.native(),
                                            managed.native(), lora_id, key_id, manifest_sha256};
  const auto [fresh, fresh_reference] = median_of_pairs(n, [&] { run_fresh(fresh_args); }, theirs, clear);
  const double unzip = median_time(
      1,
      [&] {
        shell("unzip -q " + quoted(package) + " 'payload/*' -d " + quoted(unzipped) + " && sync");
        shell(hash_all(unzipped, "openssl dgst -sha256", layout.files));
      },
      clear);
  clear();
  bool met = report("lora-install", layout, ours, kCopySyncHash, reference, kGoal, "unzip + sync + openssl", unzip);
  met &= report("lora-fresh", layout, fresh, kCopySyncHash, fresh_reference, kGoal, "unzip + sync + openssl", unzip);
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && argv[1] == kInstallOnce) return install_once(argv + 2);
  std::vector<std::size_t> sizes;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--folder" && i + 1 < argc) {
      base = argv[++i];
      continue;
    }
    const std::size_t mib = std::strtoull(argv[i], nullptr, 10);
    // 64 files at least, each a tensor of rank 64 and a width of at most 262,144.
    if (mib < 1 || mib > 8192) die("MiB must be 1 to 8192");
    sizes.push_back(mib);
  }
  if (sizes.empty()) sizes = {64, 1024, 4096};
  bool met = true;
  for (std::size_t mib : sizes) met &= run_size(base, mib);
  return met ? 0 : 2;
}
