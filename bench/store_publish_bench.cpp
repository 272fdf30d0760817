// Publishing a runtime into a new store, against the shell doing the same work on the same files.
//
//   build/bench/bench_store_publish [large] [small]
//
// For each layout (1 GiB in 64 files; 16,000 files of 16 KiB) it writes the payload into a source
// folder, signs a manifest over it, and times publish_runtime into a fresh store: objects copied
// and hashed on up to 4 threads, the deployment linked, checked whole, flushed, renamed and
// checked again in place, so every byte is hashed three times. The reference does that work with
// the shell: `cp -r` of the files, `cp -al` of the copy, `sync`, then three rounds of four
// `openssl dgst -sha256` processes sharing the files. Goal: at most 1.0x. Alongside, the same
// copies with one `sha256sum` pass. Page cache warm; the best of three runs each
// (QOR_BENCH_ROUNDS). With QOR_BENCH_STEPS=1 (and the test hooks built in) the time between the
// transaction's named steps of the last run is printed too. Exit status 2 when a goal is missed.
#include <chrono>
#include <cstdlib>
#include <utility>

#include "bench_util.hpp"
#include "store/publication.hpp"
#include "platform/step_hook.hpp"
#include "store/store_fixture.hpp"

using namespace qor;
using namespace qor::bench;

namespace {

#if QOR_TEST_HOOKS
std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> g_steps;
void note_step(std::string_view step) { g_steps.emplace_back(std::string(step), std::chrono::steady_clock::now()); }

void print_steps() {
  if (!std::getenv("QOR_BENCH_STEPS")) return;
  for (std::size_t i = 1; i < g_steps.size(); ++i) {
    std::printf("  until %-18s %.3f s\n", g_steps[i].first.c_str(),
                std::chrono::duration<double>(g_steps[i].second - g_steps[i - 1].second).count());
  }
}
#else
void print_steps() {}
#endif

bool run_layout(const Layout& layout) {
  Scratch scratch("publish");
  const fs::path source = scratch / "source";
  const fs::path store_root = scratch / "store";
  const fs::path copy = scratch / "copy";
  const test::FixtureRuntime runtime{write_payload(source, layout), {}};
  const formats::AuthenticatedManifest authenticated = runtime.authenticated();
  const std::size_t files = runtime.manifest().files.size();
  const store::RuntimeToPublish input{authenticated, files, source};

  auto publish = [&] {
#if QOR_TEST_HOOKS
    g_steps.assign(1, {"start", std::chrono::steady_clock::now()});
    platform::set_step_hook(note_step);
#endif
    auto published = store::publish_runtime(store_root, input);
    if (!published) die(published.error().message());
    if (published->objects_created != files) die("unexpected object count");
  };
  auto copies = [&] {
    shell("cp -r " + quoted(source) + " " + quoted(copy / "objects") + " && cp -al " + quoted(copy / "objects") + " " +
          quoted(copy / "deployment") + " && sync");
  };
  const fs::path deployed = copy / "deployment" / "payload";
  auto by_hand = [&] {
    copies();
    for (int pass = 0; pass < 3; ++pass) shell(hash_all(deployed, "openssl dgst -sha256", files, 4));
  };
  auto clear = [&] {
    remove_writable(store_root);
    remove_writable(copy);
    fs::create_directories(copy);
    ::sync();
  };

  const int n = rounds();
  auto [ours, theirs] = best_of(n, publish, by_hand, clear);
  print_steps();
  double user = best_time(
      n,
      [&] {
        copies();
        shell(hash_all(deployed, "sha256sum", files));
      },
      clear);
  clear();
  return report("publish", layout, ours, "cp, cp -al, sync, 3 x 4 openssl", theirs, 1.0, "cp, cp -al, sync, sha256sum",
                user);
}

}  // namespace

int main(int argc, char** argv) {
  bool met = true;
  for (const Layout& layout : layouts_from(argc, argv, 1)) met &= run_layout(layout);
  return met ? 0 : 2;
}
