// Installing a model package against unzip and openssl dgst -sha256 over the same files.
//
//   build/bench/bench_model_install [MiB of payload, default 1024] [folder, default $TMPDIR]
//
// Builds a stored, signed NPU model package of that much payload (eight equal files, four of them
// QNN context files, besides the intake and the licence), inspects it once, then times the install
// steps after the review: extraction into a staging folder (every byte hashed while written),
// the install receipt, publication (every file flushed to the disk, the context archive linked,
// the rename) and the final verification of the published folder (every file hashed again). The
// reference, over the same package in the same run: `unzip` followed by `openssl dgst -sha256`
// over the unzipped files (hashing at the speed of the processor's SHA instructions), which
// flushes nothing. Both with a warm page cache; the best of three runs each. Goal: the install
// within 1.3x of the reference. Alongside, the same with `sha256sum`, which lacks those
// instructions. Exit status 2 when the goal is missed.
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
  fs::remove_all(work / "source");
  return package;
}

struct Steps {
  double extract = 0, receipt = 0, publish = 0, verify = 0;
  double total() const { return extract + receipt + publish + verify; }
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  if (mib < 8) die("at least 8 MiB");
  const fs::path work = base / ("qor-model-install-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path package = build_package(work, mib);

  auto inspected = formats::model_bundle::inspect_model_package(package, {});
  if (!inspected) die(inspected.error().message);
  inspected->publisher_trusted = true;
  const fs::path staging = work / "data/managed-models/.staging-fixture-model-1";
  const fs::path installed = work / "data/managed-models/fixture-model";
  const fs::path archive = work / "data/qnn-compiled/fixture-model";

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
    return steps;
  };
  const fs::path unzipped = work / "unzipped";
  auto unzip_then = [&](const std::string& hasher) {
    return "unzip -q " + quoted(package) + " -d " + quoted(unzipped) + " && cd " + quoted(unzipped) +
           " && find . -type f -print0 | xargs -0 " + hasher + " > /dev/null";
  };
  const std::string reference = unzip_then("openssl dgst -sha256");
  const std::string lenient = unzip_then("sha256sum");
  auto reset = [&] {
    fs::remove_all(work / "data");
    fs::remove_all(unzipped);
    shell("sync");
  };

  shell("openssl dgst -sha256 " + quoted(package) + " > /dev/null");  // warm
  Steps best;
  double theirs = 1e30;
  double user = 1e30;
  for (int round = 0; round < bench::rounds(); ++round) {
    reset();
    const Steps steps = install();
    if (round == 0 || steps.total() < best.total()) best = steps;
    reset();
    auto t0 = std::chrono::steady_clock::now();
    shell(reference);
    theirs = std::min(theirs, seconds_since(t0));
    reset();
    t0 = std::chrono::steady_clock::now();
    shell(lenient);
    user = std::min(user, seconds_since(t0));
  }
  reset();
  fs::remove_all(work);

  std::printf("  extract %.3f s, receipt %.3f s, publish %.3f s, verify %.3f s\n", best.extract, best.receipt,
              best.publish, best.verify);
  const bool met = bench::report("model", {std::to_string(mib) + " MiB in 8 files", 8, (mib << 20) / 8}, best.total(),
                                 "unzip + openssl dgst -sha256", theirs, 1.3, "unzip + sha256sum", user);
  return met ? 0 : 2;
}
