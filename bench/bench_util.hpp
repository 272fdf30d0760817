#pragma once
// What the benchmarks share: the two payload layouts, writing a payload of random bytes, timing
// with a warm page cache (the median of interleaved pairs), running the reference tools, and the
// one line each result prints.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "formats/manifest_fixture.hpp"
#include "formats/runtime/armored.hpp"
#include "formats/runtime/runtime_manifest.hpp"
#include "platform/threads/cpu_count.hpp"

namespace qor::bench {

namespace fs = std::filesystem;

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// Few large files, or the many small ones a Python runtime holds.
struct Layout {
  std::string name;
  std::size_t files = 0;       // data files, besides the licence and the entry point
  std::size_t bytes_each = 0;
};

// The layouts named on the command line ("large", "small", "medium", "64m", "4g"; large and
// small, and medium where with_medium says so, when none is named). Medium is 1 GiB in 2,000
// files; 64m and 4g are the large layout's 16 MiB files, 64 MiB and 4 GiB of them.
// QOR_BENCH_SCALE=n divides the file counts by n for a quick run.
inline std::vector<Layout> layouts_from(int argc, char** argv, int first, bool with_medium = false) {
  std::size_t scale = 1;
  if (const char* s = std::getenv("QOR_BENCH_SCALE")) scale = std::max<std::size_t>(1, std::strtoull(s, nullptr, 10));
  const Layout large{"64 x 16 MiB", 64 / scale, 16u << 20};
  const Layout small{"16000 x 16 KiB", 16000 / scale, (256u << 20) / 16000};
  const Layout medium{"2000 x 512 KiB", 2000 / scale, (1u << 30) / 2000};
  const Layout tiny{"4 x 16 MiB", 4 / scale, 16u << 20};
  const Layout huge{"256 x 16 MiB", 256 / scale, 16u << 20};
  std::vector<Layout> out;
  for (int i = first; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "large") out.push_back(large);
    else if (arg == "small") out.push_back(small);
    else if (arg == "medium") out.push_back(medium);
    else if (arg == "64m") out.push_back(tiny);
    else if (arg == "4g") out.push_back(huge);
    else die("unknown layout " + std::string(arg) + " (large, small, medium, 64m, 4g)");
  }
  if (out.empty()) out = {large, small};
  if (argc <= first && with_medium) out.push_back(medium);
  for (auto& l : out) {
    if (scale > 1) l.name += " / " + std::to_string(scale);
    if (l.files == 0) l.files = 1;
  }
  return out;
}

// Removes a tree whose files and folders may be read-only (stores hold such).
inline void remove_writable(const fs::path& path) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
  }
  fs::remove_all(path, ec);
}

// A scratch folder below base ($TMPDIR or /tmp unless given), removed when the benchmark ends.
class Scratch {
 public:
  explicit Scratch(std::string_view what, const fs::path& base = fs::temp_directory_path()) {
    root_ = base / ("qor-bench-" + std::string(what) + "-" + std::to_string(::getpid()));
    fs::create_directories(root_);
  }
  ~Scratch() { remove_writable(root_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return root_; }
  fs::path operator/(std::string_view rel) const { return root_ / rel; }

 private:
  fs::path root_;
};

inline void write_random_file(const fs::path& path, std::size_t bytes, std::mt19937_64& rng) {
  fs::create_directories(path.parent_path());
  std::vector<std::uint64_t> chunk(1 << 16);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) die("cannot write " + path.string());
  for (std::size_t done = 0; done < bytes;) {
    for (auto& w : chunk) w = rng();
    std::size_t n = std::min(bytes - done, chunk.size() * sizeof(std::uint64_t));
    if (std::fwrite(chunk.data(), 1, n, f) != n) die("cannot write " + path.string());
    done += n;
  }
  if (std::fclose(f) != 0) die("cannot write " + path.string());
}

// The data files' relative paths: a hundred to a folder, as site-packages spreads them.
inline std::string data_path(std::size_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "payload/lib/m%03zu/f%05zu.bin", i / 100, i);
  return name;
}

// The manifest signed with key; a manifest the signing refuses (one over a limit, such as the
// 4 MiB of its canonical text) ends the benchmark with the refusal.
inline test::SignedManifest sign_or_die(formats::RuntimeManifest m, const Ed25519KeyPair& key) {
  const std::size_t files = m.files.size();
  auto signed_files = formats::sign_runtime_manifest(std::move(m), key);
  if (!signed_files) {
    die("cannot sign the manifest of " + std::to_string(files) + " files: " + signed_files.error().message);
  }
  return {key, std::move(signed_files->manifest), std::move(signed_files->manifest_bytes),
          std::move(signed_files->signature_file), std::move(signed_files->key_file)};
}

// Writes the layout's payload below root (root/payload/...) and returns a signed manifest of it.
inline test::SignedManifest write_payload(const fs::path& root, const Layout& layout) {
  std::mt19937_64 rng(42);
  std::vector<std::pair<std::string, std::size_t>> files{{"payload/LICENSE.txt", 4096},
                                                         {"payload/python/python.exe", 4096}};
  for (std::size_t i = 0; i < layout.files; ++i) files.emplace_back(data_path(i), layout.bytes_each);
  formats::RuntimeManifest m = test::golden_manifest();
  m.files.clear();
  m.installed_bytes = 0;
  for (const auto& [path, size] : files) {
    write_random_file(root / path, size, rng);
    auto digest = sha256_file(root / path);
    if (!digest) die(digest.error().message);
    m.files.push_back({path, digest->byte_count, digest->hex(), path.ends_with(".exe")});
    m.installed_bytes += digest->byte_count;
  }
  std::sort(m.files.begin(), m.files.end(),
            [](const auto& a, const auto& b) { return ascii_lowercase(a.path) < ascii_lowercase(b.path); });
  return sign_or_die(std::move(m), test::test_key(7));
}

inline std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.native()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

// The command that hashes (or otherwise reads) every file below dir with tool; with processes > 1,
// the files are split evenly among that many processes running at once.
inline std::string hash_all(const fs::path& dir, std::string_view tool, std::size_t files, std::size_t processes = 1) {
  std::string split = processes > 1 ? " -P " + std::to_string(processes) + " -n " +
                                          std::to_string((files + processes - 1) / processes)
                                    : "";
  return "cd " + quoted(dir) + " && find . -type f -print0 | xargs -0" + split + " " + std::string(tool) +
         " > /dev/null";
}

// Ours and theirs timed in `rounds` interleaved pairs (which of the two runs first alternates from
// pair to pair), prepare run untimed before each run, after a warm-up run of each: the pair whose
// ratio ours / theirs is the median. Both of a pair see the same load, and one disturbed pair
// moves nothing.
template <class Ours, class Theirs, class Prepare>
std::pair<double, double> median_of_pairs(int rounds, Ours ours, Theirs theirs, Prepare prepare) {
  auto timed = [&](auto& run) {
    prepare();
    const auto t0 = std::chrono::steady_clock::now();
    run();
    return seconds_since(t0);
  };
  (void)timed(ours);
  (void)timed(theirs);
  std::vector<std::pair<double, double>> pairs;
  for (int i = 0; i < std::max(1, rounds); ++i) {
    if (i % 2 == 0) {
      const double a = timed(ours);
      pairs.emplace_back(a, timed(theirs));
    } else {
      const double b = timed(theirs);
      pairs.emplace_back(timed(ours), b);
    }
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& x, const auto& y) { return x.first * y.second < y.first * x.second; });
  return pairs[pairs.size() / 2];
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median of `rounds` timed runs, prepare run untimed before each.
template <class F, class Prepare>
double median_time(int rounds, F run, Prepare prepare) {
  std::vector<double> times;
  for (int i = 0; i < std::max(1, rounds); ++i) {
    prepare();
    const auto t0 = std::chrono::steady_clock::now();
    run();
    times.push_back(seconds_since(t0));
  }
  return median(std::move(times));
}

template <class F>
double median_time(int rounds, F run) {
  return median_time(rounds, run, [] {});
}

// Pairs (or runs) a line is the median of: QOR_BENCH_ROUNDS, 5 when unset.
inline int rounds() {
  const char* r = std::getenv("QOR_BENCH_ROUNDS");
  return r ? std::max(1, std::atoi(r)) : 5;
}

// The pairs for work of this many bytes: QOR_BENCH_ROUNDS when set, else more pairs for small
// work, whose runs a shared machine's noise moves the most (9 up to 256 MiB, 5 up to 1 GiB, 3
// beyond).
inline int pair_rounds(std::uint64_t bytes) {
  if (std::getenv("QOR_BENCH_ROUNDS")) return rounds();
  return bytes <= (256ull << 20) ? 9 : bytes <= (1ull << 30) ? 5 : 3;
}

// The processors this benchmark may run on (its affinity, as taskset sets it).
inline unsigned cores() { return std::max(1u, platform::available_parallelism()); }

// The processes a reference that hashes files side by side runs: one per core, and at most the 4
// that may hash at once in our own verification.
inline std::size_t hashing_processes() { return std::min<std::size_t>(cores(), 4); }

// One result line: benchmark, layout, our time, the reference and its time, the ratio and the
// goal (0: none), then the tool a user would reach for and its time (none when empty). True when
// the goal holds.
inline bool report(std::string_view name, const Layout& layout, double ours, std::string_view reference,
                   double theirs, double goal, std::string_view user_tool, double user_time) {
  const double ratio = ours / theirs;
  char goal_text[32] = "-";
  if (goal > 0) std::snprintf(goal_text, sizeof goal_text, "<= %.2f %s", goal, ratio <= goal ? "met" : "MISSED");
  char user_text[96] = "";
  if (!user_tool.empty()) {
    std::snprintf(user_text, sizeof user_text, " | %s %.3f s", std::string(user_tool).c_str(), user_time);
  }
  std::printf("%-11s %-20s ours %8.3f s | %-34s %8.3f s | ratio %5.2f | goal %-13s%s\n", std::string(name).c_str(),
              layout.name.c_str(), ours, std::string(reference).c_str(), theirs, ratio, goal_text, user_text);
  std::fflush(stdout);
  return goal <= 0 || ratio <= goal;
}

// The reference of an extraction or install: the payload folder copied, flushed, and the copy
// hashed by one openssl process, the limit of what a copy and one hash cost.
inline std::string copy_sync_hash(const fs::path& source, const fs::path& copy, std::size_t files) {
  return "cp -r " + quoted(source) + " " + quoted(copy) + " && sync && " + hash_all(copy, "openssl dgst -sha256", files);
}
inline constexpr std::string_view kCopySyncHash = "cp -r + sync + openssl dgst -sha256";

}  // namespace qor::bench
