// Publishing a runtime into a new store, against the shell doing the same work on the same files.
//
//   build/bench/bench_store_publish [large] [small]
//
// For each layout (1 GiB in 64 files; 16,000 files of 16 KiB) it writes the payload into a source
// folder, signs a manifest over it, and times publish_runtime into a fresh store: objects copied
// and hashed on up to 4 threads (each new object written straight into the tree), the deployment
// linked, checked whole, flushed, renamed and checked again in place. Every byte is hashed once:
// both checks stand on the hashes the copy made. The reference does that work with the shell:
// `cp -r` of the files, `cp -al` of the copy, `sync`, then N `openssl dgst -sha256` processes
// sharing the files (one a core, at most 4). Goal: at most 1.0x. Alongside, the same copies with
// one `sha256sum` pass. A second line publishes the payload as a runtime manager does, from an
// extraction in the store's runtime-staging that it gives up: each file is hashed where it lies
// and moved into place. Its reference moves the payload folder (`mv`, one rename where ours moves
// each file to its place and gives it its object name), then `cp -al`, `sync` and the N openssl
// processes; both start from a copy already flushed. No goal: a lower bound to watch.
// Page cache warm; the median of five interleaved pairs (QOR_BENCH_ROUNDS). With QOR_BENCH_STEPS=1
// (and the test hooks built in) the time between the transaction's named steps of the last run is
// printed too. For the layout of many small files, one more publication of each kind runs in a
// process of its own under `strace -f -c`: its system calls a file (process start-up included),
// goal at most 12, with the calls that make them up. Exit status 2 when a goal is missed.
//
//   build/bench/bench_store_publish --publish DIR [staged]
//       publishes DIR/source (staged: DIR/store/runtime-staging/extract-Bench1, given up) into
//       DIR/store by the signed control files in DIR (what strace runs)
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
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

void start_steps() {
  g_steps.assign(1, {"start", std::chrono::steady_clock::now()});
  platform::set_step_hook(note_step);
}

void print_steps() {
  if (!std::getenv("QOR_BENCH_STEPS")) return;
  for (std::size_t i = 1; i < g_steps.size(); ++i) {
    std::printf("  until %-18s %.3f s\n", g_steps[i].first.c_str(),
                std::chrono::duration<double>(g_steps[i].second - g_steps[i - 1].second).count());
  }
}
#else
void start_steps() {}
void print_steps() {}
#endif

constexpr double kCallsPerFile = 12;

// Where a staged extraction of the payload lies below a store.
constexpr std::string_view kExtraction = "runtime-staging/extract-Bench1";

// The child's publication: the control files in dir verified, dir/source (or the staged
// extraction, given up) published into dir/store.
int publish_from(const fs::path& dir, bool staged) {
  auto read = [&](const char* name) { return test::read_file(dir / name); };
  const Ed25519KeyPair key = test::test_key(7);  // the key write_payload signs with
  const formats::TrustedPublisher trusted{formats::publisher_key_id(key.public_key), key.public_key};
  auto authenticated =
      formats::verify_manifest_signature(read("manifest.json"), read("manifest.sig"), read("publisher.pub"), {trusted});
  if (!authenticated) die(authenticated.error().message);
  const std::size_t files = authenticated->manifest.files.size();
  const store::RuntimeToPublish input =
      staged ? store::RuntimeToPublish{*authenticated, files, dir / "store" / kExtraction, store::SourceUse::take}
             : store::RuntimeToPublish{*authenticated, files, dir / "source"};
  auto published = store::publish_runtime(dir / "store", input);
  if (!published) die(published.error().message);
  return 0;
}

// One publication of the source in a process of its own under strace: the calls a file, and the
// calls that make them up (the most frequent first). False when the goal is missed; true without
// strace.
bool count_calls(const Layout& layout, const fs::path& scratch, const test::SignedManifest& signed_manifest,
                 bool staged) {
  const fs::path dir = scratch / (staged ? "calls-staged" : "calls");
  fs::create_directories(dir);
  if (staged) {
    fs::create_directories((dir / "store" / kExtraction).parent_path());
    shell("cp -r " + quoted(scratch / "source") + " " + quoted(dir / "store" / kExtraction) + " && sync");
  } else {
    shell("cp -r " + quoted(scratch / "source") + " " + quoted(dir / "source") + " && sync");
  }
  test::write_bytes(dir / "manifest.json", signed_manifest.manifest_bytes);
  test::write_bytes(dir / "manifest.sig", signed_manifest.signature_file);
  test::write_bytes(dir / "publisher.pub", signed_manifest.key_file);
  const fs::path summary = dir / "strace.txt";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string command = "strace -f -c -U calls,name -o " + quoted(summary) + " " + quoted(self) +
                              " --publish " + quoted(dir) + (staged ? " staged" : "") + " > /dev/null";
  const std::string shown_layout = layout.name + (staged ? ", staged" : "");
  if (std::system(command.c_str()) != 0) {
    std::printf("%-11s %-20s system calls not counted (strace missing or cannot trace)\n", "publish",
                shown_layout.c_str());
    return true;
  }
  std::ifstream in(summary);
  std::string line;
  long total = -1;
  std::multimap<long, std::string, std::greater<>> calls;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    long count = 0;
    std::string name;
    if (!(row >> count >> name)) continue;
    if (name == "total") total = count;
    else calls.emplace(count, name);
  }
  if (total < 0) die("strace gave no summary");
  const double files = static_cast<double>(signed_manifest.manifest.files.size());
  const double per_file = static_cast<double>(total) / files;
  std::string parts;
  for (const auto& [count, name] : calls) {
    if (count < files / 10) break;
    char part[48];
    std::snprintf(part, sizeof part, "%s%s %.1f", parts.empty() ? "" : ", ", name.c_str(), count / files);
    parts += part;
  }
  const bool met = per_file <= kCallsPerFile;
  std::printf("%-11s %-20s system calls %6.2f a file (%ld in all) | goal <= %.0f %-6s | %s\n", "publish",
              shown_layout.c_str(), per_file, total, kCallsPerFile, met ? "met" : "MISSED", parts.c_str());
  std::fflush(stdout);
  return met;
}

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
    start_steps();
    auto published = store::publish_runtime(store_root, input);
    if (!published) die(published.error().message);
    if (published->objects_created != files) die("unexpected object count");
  };
  auto copies = [&] {
    shell("cp -r " + quoted(source) + " " + quoted(copy / "objects") + " && cp -al " + quoted(copy / "objects") + " " +
          quoted(copy / "deployment") + " && sync");
  };
  const fs::path deployed = copy / "deployment" / "payload";
  const std::size_t processes = hashing_processes();
  const std::string hashers = std::to_string(processes) + " x openssl";
  auto by_hand = [&] {
    copies();
    shell(hash_all(deployed, "openssl dgst -sha256", files, processes));
  };
  auto clear = [&] {
    remove_writable(store_root);
    remove_writable(copy);
    fs::create_directories(copy);
    ::sync();
  };

  const int n = rounds();
  auto [ours, theirs] = median_of_pairs(n, publish, by_hand, clear);
  print_steps();
  double user = median_time(
      n,
      [&] {
        copies();
        shell(hash_all(deployed, "sha256sum", files));
      },
      clear);
  clear();
  bool met = report("publish", layout, ours, "cp, cp -al, sync, " + hashers, theirs, 1.0,
                    "cp, cp -al, sync, sha256sum", user);

  // As a runtime manager publishes: from its extraction in the store's runtime-staging, given up.
  const fs::path extraction = store_root / kExtraction;
  const store::RuntimeToPublish staged_input{authenticated, files, extraction, store::SourceUse::take};
  auto publish_staged = [&] {
    start_steps();
    auto published = store::publish_runtime(store_root, staged_input);
    if (!published) die(published.error().message);
    if (published->objects_created != files) die("unexpected object count");
  };
  auto staged_by_hand = [&] {
    shell("mv " + quoted(copy / "staged") + " " + quoted(copy / "objects") + " && cp -al " + quoted(copy / "objects") +
          " " + quoted(copy / "deployment") + " && sync");
    shell(hash_all(deployed, "openssl dgst -sha256", files, processes));
  };
  // Both start from a copy of the payload that is on disk already, as an extraction leaves it.
  auto stage = [&] {
    clear();
    fs::create_directories(extraction.parent_path());
    shell("cp -r " + quoted(source) + " " + quoted(extraction) + " && cp -r " + quoted(source) + " " +
          quoted(copy / "staged") + " && sync");
  };
  auto [staged_ours, staged_theirs] = median_of_pairs(n, publish_staged, staged_by_hand, stage);
  print_steps();
  clear();
  Layout staged_layout = layout;
  staged_layout.name += ", staged";
  met &= report("publish", staged_layout, staged_ours, "mv, cp -al, sync, " + hashers, staged_theirs, 0, "", 0);
  if (layout.files >= 1000) {
    met &= count_calls(layout, scratch.path(), runtime.signed_manifest, false);
    met &= count_calls(layout, scratch.path(), runtime.signed_manifest, true);
  }
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::string_view(argv[1]) == "--publish") {
    return publish_from(argv[2], argc == 4 && std::string_view(argv[3]) == "staged");
  }
  bool met = true;
  for (const Layout& layout : layouts_from(argc, argv, 1)) met &= run_layout(layout);
  return met ? 0 : 2;
}
