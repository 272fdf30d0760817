// Inspecting a runtime package against sha256sum over the same payload bytes.
//
//   build/bench/bench_package [MiB of payload, default 1024] [folder, default $TMPDIR]
//
// Builds a stored package of that much payload (16 MiB files), then times inspection (open,
// authenticate, hash every payload entry) and `sha256sum` over the payload files, both with a
// warm page cache. Goal: inspection within 1.3x of sha256sum. Then times extraction into a
// staging folder against `unzip` followed by `sha256sum` over the unzipped files. Goal: within 1.5x.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/ed25519.hpp"
#include "core/sha256.hpp"
#include "formats/armored.hpp"
#include "formats/package_archive.hpp"
#include "formats/package_extract.hpp"
#include "platform/zip_writer.hpp"

namespace fs = std::filesystem;
using namespace qor;

namespace {

using bench::die;
using bench::seconds_since;

void write_file(const fs::path& p, std::size_t bytes, std::mt19937_64& rng) {
  std::vector<std::uint64_t> chunk(1 << 17);
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) die("cannot write " + p.string());
  for (std::size_t done = 0; done < bytes;) {
    for (auto& w : chunk) w = rng();
    std::size_t n = std::min(bytes - done, chunk.size() * sizeof(std::uint64_t));
    std::fwrite(chunk.data(), 1, n, f);
    done += n;
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  fs::path root = base / ("qor-package-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "payload/data");
  fs::create_directories(root / "payload/python");

  std::mt19937_64 rng(42);
  formats::RuntimeManifest m;
  m.format = "qorruntime";
  m.format_version = 1;
  m.runtime_id = "bench-runtime";
  m.runtime_version = "1.0.0";
  m.target = {"windows", "arm64", "cpu", {"snapdragon-x2"}};
  m.python_abi = "cp312-win_arm64";
  m.provides = {{"bench", "1"}};
  m.entry_points = {{"python", "python", "payload/python/python.exe", "bench"}};
  m.licenses = {{"Bench", "MIT", "https://example.invalid/", "payload/LICENSE.txt"}};
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < mib / 16; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "payload/data/f%04zu.bin", i);
    paths.push_back(name);
    write_file(root / name, 16u << 20, rng);
  }
  paths.push_back("payload/LICENSE.txt");
  write_file(root / paths.back(), 100, rng);
  paths.push_back("payload/python/python.exe");
  write_file(root / paths.back(), 100, rng);
  for (const auto& p : paths) {
    auto d = sha256_file(root / p);
    if (!d) die(d.error().message);
    m.files.push_back({p, d->byte_count, d->hex(), true});
    m.installed_bytes += d->byte_count;
  }
  auto key = ed25519_generate();
  if (!key) die(key.error().message);
  m.publisher_key_id = formats::publisher_key_id(key->public_key);
  auto manifest = formats::encode_canonical_manifest(m);
  if (!manifest) die(manifest.error().message);
  auto sig = *ed25519_sign(key->seed, as_bytes(*manifest));

  fs::path package = root / "bench.qorruntime";
  {
    auto w = platform::ZipWriter::create_new(package);
    if (!w) die(w.error().message);
    platform::ZipEntryOptions o;
    (void)w->add_bytes(formats::kManifestEntry, *manifest, o);
    (void)w->add_bytes(formats::kSignatureEntry, formats::armor_control(formats::kSignatureLabel, sig), o);
    (void)w->add_bytes(formats::kPublisherKeyEntry,
                       formats::armor_control(formats::kPublicKeyLabel, key->public_key), o);
    for (const auto& p : paths) {
      int fd = ::open((root / p).c_str(), O_RDONLY | O_CLOEXEC);
      if (auto s = w->add_file(p, fd, o); !s) die(s.error().message);
      ::close(fd);
    }
    if (auto s = w->finish(); !s) die(s.error().message);
  }
  std::vector<formats::TrustedPublisher> trusted{{m.publisher_key_id, key->public_key}};

  double best_inspect = 1e9, best_sum = 1e9;
  std::string sum_cmd = "cd '" + root.string() + "' && find payload -type f -print0 | xargs -0 sha256sum >/dev/null";
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = formats::inspect_runtime_package(package, trusted);
    if (!r) die(r.error().message());
    best_inspect = std::min(best_inspect, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    if (std::system(sum_cmd.c_str()) != 0) die("sha256sum failed");
    best_sum = std::min(best_sum, seconds_since(t0));
  }
  std::printf("payload %zu MiB: inspect %.3f s, sha256sum %.3f s, ratio %.2f (goal <= 1.30)\n", mib, best_inspect,
              best_sum, best_inspect / best_sum);

  fs::path staging = root / "staging";
  fs::create_directories(staging);
  double best_extract = 1e9, best_unzip = 1e9;
  std::string unzip_cmd = "cd '" + staging.string() + "' && rm -rf u && mkdir u && cd u && unzip -q ../../bench.qorruntime" +
                          " && find payload -type f -print0 | xargs -0 sha256sum >/dev/null && cd .. && rm -rf u";
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    {
      auto r = formats::extract_package_payload(package, trusted, staging);
      if (!r) die(r.error().message());
      best_extract = std::min(best_extract, seconds_since(t0));
    }
    t0 = std::chrono::steady_clock::now();
    if (std::system(unzip_cmd.c_str()) != 0) die("unzip failed");
    best_unzip = std::min(best_unzip, seconds_since(t0));
  }
  std::printf("payload %zu MiB: extract %.3f s, unzip + sha256sum %.3f s, ratio %.2f (goal <= 1.50)\n", mib,
              best_extract, best_unzip, best_extract / best_unzip);
  fs::remove_all(root);
  return 0;
}
