// Publishing a runtime into a new store, against the shell doing the same work by hand.
//
//   build/bench/bench_store_publish [MiB of payload, default 1024] [files, default 2000] [folder, default $TMPDIR]
//
// Writes that many distinct payload files into a source folder, signs a manifest over them, and
// times publish_runtime into a fresh store (objects copied and hashed, the deployment linked,
// checked whole, flushed, renamed and checked again in place). The reference, over the same
// files in the same run: `cp` of the files into a fresh folder, `cp -al` of that copy, `sync`,
// and `sha256sum` (one core) over the files. Both with a warm page cache; the best of three
// runs each. Goal: publication no slower than the reference.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "store/publication.hpp"
#include "store/step_hook.hpp"
#include "store/store_fixture.hpp"

namespace fs = std::filesystem;
using namespace qor;

namespace {

using bench::best_of_three;
using bench::die;
using bench::remove_writable;

formats::FileRecord write_source(const fs::path& root, std::string path, std::size_t bytes, bool executable,
                                 std::mt19937_64& rng) {
  const std::string content = bench::random_content(bytes, rng);
  test::write_bytes(root / path, content);
  return {std::move(path), bytes, test::sha256_hex(content), executable};
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

#if QOR_TEST_HOOKS
// Where the time of the last publication went, from the transaction's named steps.
std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> g_steps;
void note_step(std::string_view step) { g_steps.emplace_back(std::string(step), std::chrono::steady_clock::now()); }
#endif

}  // namespace

int main(int argc, char** argv) {
  const auto [mib, count, base] = bench::payload_args(argc, argv);
  const fs::path work = base / ("qor-publish-bench-" + std::to_string(::getpid()));
  const fs::path source = work / "source";
  const fs::path store_root = work / "store";
  const fs::path copy = work / "copy";

  // The licence and the entry point are small; the rest share the payload evenly.
  std::mt19937_64 rng(42);
  std::vector<formats::FileRecord> files;
  files.push_back(write_source(source, "payload/LICENSE.txt", 4096, false, rng));
  files.push_back(write_source(source, "payload/python/python.exe", 4096, true, rng));
  const std::size_t each = (mib << 20) / (count - 2);
  char name[64];
  for (std::size_t i = 0; i + 2 < count; ++i) {
    std::snprintf(name, sizeof name, "payload/lib/m%03zu/f%05zu.bin", i / 100, i);
    files.push_back(write_source(source, name, each, false, rng));
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return ascii_lowercase(a.path) < ascii_lowercase(b.path); });
  formats::RuntimeManifest m = test::golden_manifest();
  m.files = files;
  m.installed_bytes = 0;
  for (const auto& f : files) m.installed_bytes += f.size;
  test::FixtureRuntime runtime{test::sign_manifest(m, test::test_key(7)), {}};
  const formats::AuthenticatedManifest authenticated = runtime.authenticated();
  const store::RuntimeToPublish input{authenticated, files.size(), source};

  auto publish = [&] {
#if QOR_TEST_HOOKS
    g_steps.assign(1, {"start", std::chrono::steady_clock::now()});
    store::set_step_hook(note_step);
#endif
    auto published = store::publish_runtime(store_root, input);
    if (!published) die(published.error().message());
    if (published->objects_created != files.size()) die("unexpected object count");
  };
  const std::string q = "'";
  const std::string reference = "cp -r " + q + source.native() + q + " " + q + copy.native() + "/objects" + q +
                                " && cp -al " + q + copy.native() + "/objects" + q + " " + q + copy.native() +
                                "/deployment" + q + " && sync && cd " + q + copy.native() +
                                "/deployment" + q + " && find payload -type f -print0 | xargs -0 sha256sum > /dev/null";
  auto by_hand = [&] { shell(reference); };

  shell("cd '" + source.native() + "' && find payload -type f -print0 | xargs -0 sha256sum > /dev/null");  // warm
  double ours = best_of_three(publish, [&] { remove_writable(store_root); shell("sync"); });
  double theirs = best_of_three(by_hand, [&] {
    remove_writable(copy);
    fs::create_directories(copy);
    shell("sync");
  });

#if QOR_TEST_HOOKS
  for (std::size_t i = 1; i < g_steps.size(); ++i) {
    std::printf("  until %s: %.3f s\n", g_steps[i].first.c_str(),
                std::chrono::duration<double>(g_steps[i].second - g_steps[i - 1].second).count());
  }
#endif
  std::printf("payload: %zu files, %.1f MiB\n", files.size(), static_cast<double>(m.installed_bytes) / (1 << 20));
  std::printf("publish_runtime into a new store: %.3f s\n", ours);
  std::printf("cp, cp -al, sync, sha256sum (one core): %.3f s\n", theirs);
  std::printf("ratio: %.2f\n", ours / theirs);
  remove_writable(work);
  return ours <= theirs ? 0 : 2;
}
