// The benchmarks' shared helpers: an input they cannot take ends the benchmark with a line saying
// why and a non-zero status, never with an abort.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "formats/manifest_fixture.hpp"

namespace qor::test {
namespace {

TEST(BenchmarkSigning, AManifestOverItsSizeLimitEndsTheBenchmarkWithTheRefusal) {
  // 64,000 small files in the benchmarks' layout make a canonical manifest of about 9 MB. Their
  // folder sorts before the licence's name.
  formats::RuntimeManifest m = golden_manifest();
  std::vector<formats::FileRecord> files;
  for (std::size_t i = 0; i < 64000; ++i) {
    files.push_back({bench::data_path(i), 16384, std::string(64, 'e'), false});
    m.installed_bytes += 16384;
  }
  m.files.insert(m.files.begin(), files.begin(), files.end());
  EXPECT_EXIT((void)bench::sign_or_die(m, test_key(7)), ::testing::ExitedWithCode(1),
              "^bench: cannot sign the manifest of 64002 files: canonical runtime manifest is [0-9]+ bytes and "
              "exceeds 4194304 bytes\n$");
}

}  // namespace
}  // namespace qor::test
