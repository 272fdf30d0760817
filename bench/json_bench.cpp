// Reading and writing a 1 MiB manifest-like document. Goal: reading well under 10 ms. Exit status
// 2 when a goal is missed.
#include <algorithm>
#include <chrono>
#include <malloc.h>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_record.hpp"
#include "core/json_writer.hpp"

namespace {

using namespace qor::json;

struct File {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  bool executable = false;
  static const Record<File>& json_record() {
    static const auto r = Record<File>("FileRecord")
                              .required("path", &File::path)
                              .required("size", &File::size)
                              .required("sha256", &File::sha256)
                              .required("executable", &File::executable);
    return r;
  }
};

std::string document() {
  Writer w;
  w.begin_object().key("format").string("qorruntime").key("files").begin_array();
  for (int i = 0; w.text().size() < (1u << 20); ++i) {
    w.begin_object()
        .key("path").string("payload/python/Lib/site-packages/module_" + std::to_string(i) + "/caf\xC3\xA9.py")
        .key("size").u64(1000003u * static_cast<unsigned>(i))
        .key("sha256").string(std::string(64, "0123456789abcdef"[i % 16]))
        .key("executable").boolean(i % 7 == 0)
        .end_object();
  }
  w.end_array().key("scale").f64(0.75).end_object();
  return std::move(w).take();
}

template <class F>
double best_ms(F&& f) {
  double best = 1e9;
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto kept = f();  // freed after the clock stops
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  // Keep freed memory in the heap between runs, as a long-lived program's heap would be: the
  // numbers then measure the reader and writers rather than fresh-page faults.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const std::string text = document();
  Value value = *parse(text);
  double parse_ms = best_ms([&] { return parse(text); });
  double record_ms = best_ms([&] {
    Reader r(text);
    (void)r.begin_object();
    while (auto key = *r.next_key()) {
      if (*key == "files") {
        auto files = Codec<std::vector<File>>::read(r);
        if (!files) std::abort();
        return std::move(files).value();
      }
      (void)r.skip();
    }
    return std::vector<File>();
  });
  double write_ms = best_ms([&] { return to_compact(value); });
  double pretty_ms = best_ms([&] { return to_pretty(value, KeyOrder::sorted); });
  // The common result line, with an absolute goal instead of a reference tool.
  auto line = [](const char* what, double ms, double goal_ms) {
    char goal[32] = "-";
    if (goal_ms > 0) std::snprintf(goal, sizeof goal, "< %.0f ms %s", goal_ms, ms < goal_ms ? "met" : "MISSED");
    std::printf("%-11s %-20s ours %8.3f s | %-34s %10s | ratio %5s | goal %-13s |\n", what, "1 MiB manifest",
                ms / 1000, "none: an absolute goal", "-", "-", goal);
  };
  line("json-parse", parse_ms, 10);
  line("json-read", record_ms, 10);
  line("json-write", write_ms, 0);
  line("json-pretty", pretty_ms, 0);
  bool ok = parse_ms < 10 && record_ms < 10;
  return ok ? 0 : 2;
}
