// Installing a model package against the limit of that work on the same files.
//
//   build/bench/bench_model_install [MiB of payload ...] [--folder DIR]
//
// For each size (64, 1024 and 4096 MiB unless given) it builds a stored, signed NPU model package
// of that much payload (eight equal files, four of them QNN context files, besides the intake and
// the licence), inspects it once, then times the install steps after the review: extraction into
// a staging folder (every byte read once, CRC-checked and hashed while written), the install
// receipt, publication (every file flushed to the disk, the context archive linked, the rename)
// and the final verification of the published folder (every file hashed again, on several
// threads). The reference, over the same files in the same run: `cp -r` of the payload, `sync`
// and one `openssl dgst -sha256` over the copy, the limit of a copy and one hash. Page cache warm;
// the median of interleaved pairs (9 up to 256 MiB, 5 up to 1 GiB, 3 beyond, or
// QOR_BENCH_ROUNDS). Goal: the install within 1.2x of the reference. Alongside, `unzip`, `sync`
// and openssl over the unzipped files. The folder is $TMPDIR unless given. Exit status 2 when a
// goal is missed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/models/installed_inventory.hpp"
#include "app/models/package_publish.hpp"
#include "app/models/payload_extract.hpp"
#include "bench_util.hpp"
#include "core/sha256.hpp"
#include "formats/model/model_manifest.hpp"
#include "formats/model/model_receipt.hpp"
#include "formats/model_package_fixture.hpp"
#include "platform/zip/zip_writer.hpp"

namespace fs = std::filesystem;
using namespace qor;
using formats::model_bundle::no_progress;

namespace {

using bench::die;
using bench::quoted;
using bench::seconds_since;
using bench::shell;
using bench::write_random_file;

// Writes the package: the fixture's manifest and key with these payload files added.
fs::path build_package(const fs::path& work, std::size_t mib) {
  test::ModelPackageFixture fixture;
  std::vector<std::string> large;
  const std::size_t each = (mib << 20) / 8;
  std::mt19937_64 rng(42);
  for (int i = 0; i < 8; ++i) {
    const std::string path = "payload/model/" + std::string(i % 2 ? "weights-" : "graph-") + std::to_string(i) +
                             (i % 2 ? ".bin" : "_qairt_context.bin");
    write_random_file(work / "source" / path, each, rng);
    large.push_back(path);
  }
  fixture.files.erase(fixture.files.begin() + 1);  // the small weights file
  fixture.manifest.files.erase(fixture.manifest.files.begin() + 1);
  for (const auto& path : large) {
    auto digest = sha256_file(work / "source" / path);
    if (!digest) die(digest.error().message);
    fixture.manifest.files.push_back({path, digest->byte_count, digest->hex()});
  }
  fixture.manifest.installed_bytes = 0;
  for (const auto& f : fixture.manifest.files) {
    if (f.path.starts_with("payload/")) fixture.manifest.installed_bytes += f.size;
  }
  const std::string manifest = fixture.manifest_bytes();

  const fs::path package = work / "bench.qormodel";
  auto writer = platform::ZipWriter::create_new(package);
  if (!writer) die(writer.error().message);
  const platform::ZipEntryOptions stored;
  auto check = [](Status s) {
    if (!s) die(s.error().message);
  };
  check(writer->add_bytes("qormodel/manifest.json", manifest, stored));
  check(writer->add_bytes("qormodel/manifest.sig", fixture.signature(manifest), stored));
  check(writer->add_bytes("qormodel/publisher.pub",
                          std::string(fixture.key.public_key.begin(), fixture.key.public_key.end()), stored));
  for (const auto& [path, content] : fixture.files) check(writer->add_bytes(path, content, stored));
  for (const auto& path : large) {
    const int fd = ::open((work / "source" / path).c_str(), O_RDONLY | O_CLOEXEC);
    check(writer->add_file(path, fd, stored));
    ::close(fd);
  }
  check(writer->finish());
  return package;  // the source stays for the reference's copy
}

struct Steps {
  double extract = 0, receipt = 0, publish = 0, verify = 0;
  double total() const { return extract + receipt + publish + verify; }
};

bool run_size(const fs::path& base, std::size_t mib) {
  const fs::path work = base / ("qor-model-install-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path package = build_package(work, mib);

  auto inspected = formats::model_bundle::inspect_model_package(package, {});
  if (!inspected) die(inspected.error().message);
  inspected->publisher_trusted = true;
  const fs::path staging = work / "data/managed-models/.staging-fixture-model-1";
  const fs::path installed = work / "data/managed-models/fixture-model";
  const fs::path archive = work / "data/qnn-compiled/fixture-model";
  const fs::path copy = work / "copy";
  const fs::path unzipped = work / "unzipped";

  std::vector<Steps> runs;
  auto install = [&] {
    Steps steps;
    auto t0 = std::chrono::steady_clock::now();
    auto step = [&](double& into, Status status) {
      if (!status) die(status.error().message);
      into = seconds_since(t0);
      t0 = std::chrono::steady_clock::now();
    };
    step(steps.extract, app::models::extract_verified_payload(package, *inspected, staging, std::nullopt, no_progress()));
    step(steps.receipt, formats::model_bundle::stage_model_install(staging, *inspected));
    step(steps.publish, app::models::publish_managed_model(staging, installed, archive));
    auto verified = app::models::verify_installed_inventory(installed, no_progress());
    step(steps.verify, verified ? Status() : Status(fail(verified.error())));
    runs.push_back(steps);
  };
  auto reset = [&] {
    fs::remove_all(work / "data");
    fs::remove_all(copy);
    fs::remove_all(unzipped);
    shell("sync");
  };
  shell("openssl dgst -sha256 " + quoted(package) + " > /dev/null");  // warm
  const auto [ours, theirs] =
      bench::median_of_pairs(bench::pair_rounds(std::uint64_t{mib} << 20), install, [&] { shell(bench::copy_sync_hash(work / "source", copy, 8)); }, reset);
  const double unzip = bench::median_time(
      1,
      [&] {
        shell("unzip -q " + quoted(package) + " -d " + quoted(unzipped) + " && sync");
        shell(bench::hash_all(unzipped, "openssl dgst -sha256", 10));
      },
      reset);
  reset();
  fs::remove_all(work);

  auto median_of = [&](double Steps::*field) {
    std::vector<double> values;
    for (std::size_t i = 1; i < runs.size(); ++i) values.push_back(runs[i].*field);  // after the warm-up
    return bench::median(values);
  };
  std::printf("  extract %.3f s, receipt %.3f s, publish %.3f s, verify %.3f s (medians)\n", median_of(&Steps::extract),
              median_of(&Steps::receipt), median_of(&Steps::publish), median_of(&Steps::verify));
  return bench::report("model", {std::to_string(mib) + " MiB in 8 files", 8, (mib << 20) / 8}, ours, bench::kCopySyncHash, theirs, 1.2,
                       "unzip + sync + openssl", unzip);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--folder" && i + 1 < argc) {
      base = argv[++i];
      continue;
    }
    const std::size_t mib = std::strtoull(argv[i], nullptr, 10);
    if (mib < 8) die("at least 8 MiB");
    sizes.push_back(mib);
  }
  if (sizes.empty()) sizes = {64, 1024, 4096};
  bool met = true;
  for (std::size_t mib : sizes) met &= run_size(base, mib);
  return met ? 0 : 2;
}
