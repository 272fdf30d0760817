// The runtime volume's whole-image hash at broker start against sha256sum over the same image.
//
//   build/bench/bench_volume_hash [MiB of image, default 1024] [folder, default $TMPDIR]
//
// Writes an image of pseudo-random bytes, then times the broker's hash of it (from one open
// descriptor, 1 MiB reads through one buffer, compared with the signed digest) and `sha256sum`,
// both with a warm page cache, best of three each in the same run. Goal: within 1.1x of sha256sum.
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
  FILE* out = std::fopen(image.c_str(), "wb");
  if (!out) bench::die("cannot write " + image.string());
  Sha256 expected_hasher;
  for (std::size_t i = 0; i < mib; ++i) {
    const std::string chunk = bench::random_content(1 << 20, rng);
    expected_hasher.update(chunk);
    if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) bench::die("write failed");
  }
  std::fclose(out);
  const std::string expected = digest_to_hex(expected_hasher.finish());

  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) bench::die("cannot open " + image.string());
  const double ours = bench::best_of_three([&] {
    auto checked = broker::check_image_digest(fd, expected);
    if (!checked) bench::die(checked.error().message);
  });
  ::close(fd);
  const std::string command = "sha256sum '" + image.string() + "' >/dev/null";
  const double reference = bench::best_of_three([&] {
    if (std::system(command.c_str()) != 0) bench::die("sha256sum failed");
  });
  fs::remove(image);
  std::printf("image %zu MiB: broker hash %.3f s, sha256sum %.3f s, ratio %.2f (goal <= 1.10)\n", mib, ours,
              reference, ours / reference);
  return 0;
}
