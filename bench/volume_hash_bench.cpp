// The runtime volume's whole-image hash at broker start against `openssl dgst -sha256` over the
// same image.
//
//   build/bench/bench_volume_hash [MiB of image, default 1024] [folder, default $TMPDIR]
//
// Writes an image of pseudo-random bytes, then times the broker's hash of it (from one open
// descriptor, 1 MiB reads through one buffer, compared with the signed digest) and each tool, with
// a warm page cache, the median of QOR_BENCH_ROUNDS (5) interleaved pairs. Goal: within 1.1x of openssl,
// which hashes with the processor's SHA instructions; `sha256sum`, which lacks them, alongside.
// Exit status 2 when the goal is missed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "bench_util.hpp"
#include "broker/image_catalog.hpp"
#include "core/sha256.hpp"

namespace fs = std::filesystem;
using namespace qor;

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const fs::path image = base / ("qor-volume-hash-bench-" + std::to_string(::getpid()) + ".vhdx");

  std::mt19937_64 rng(27);
  bench::write_random_file(image, mib << 20, rng);
  auto digest = sha256_file(image);
  if (!digest) bench::die(digest.error().message);
  const std::string expected = digest->hex();

  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) bench::die("cannot open " + image.string());
  const auto ours = [&] {
    auto checked = broker::check_image_digest(fd, expected);
    if (!checked) bench::die(checked.error().message);
  };
  const auto [broker_time, openssl_time] = bench::median_of_pairs(
      bench::rounds(), ours, [&] { bench::shell("openssl dgst -sha256 " + bench::quoted(image) + " >/dev/null"); },
      [] {});
  const double sha256sum_time =
      bench::median_time(bench::rounds(), [&] { bench::shell("sha256sum " + bench::quoted(image) + " >/dev/null"); });
  ::close(fd);
  fs::remove(image);
  const bool met = bench::report("volume-hash", {std::to_string(mib) + " MiB image", 1, mib << 20}, broker_time,
                                 "openssl dgst -sha256", openssl_time, 1.10, "sha256sum", sha256sum_time);
  return met ? 0 : 2;
}
