// The runtime manager answering `list` from a cold start: a fresh process for every request, over
// the development baseline (the six bundled runtimes, installed and activated by the manager
// itself into a scratch store).
//
//   build/bench/bench_manager_list MANAGER RUNTIME_CONTENT [runs, default 25]
//
// MANAGER is the built qorruntime-manager, RUNTIME_CONTENT the development runtime content folder
// of the build (devkit/runtime-content). Each run starts the manager with the list request on its
// standard input, waits for its exit and reads its result line; the median wall time of the runs
// (at least 20) is held to the goal of 20 ms. The reference does what a list must do at the hash
// limit, also in a fresh process each time: one `openssl dgst -sha256` over every content object of
// the store. Alongside: the same objects through `sha256sum`, and of the manager (medians) the CPU
// time it used (user and system) and its minor page faults, and the threads one list starts as
// `strace -f -c` counts them, beside the cores it may use. QOR_BENCH_KEEP_STORE=DIR keeps a copy
// of the store in DIR and a list request for it in DIR.request.json. Exit status 2 when the goal is
// missed.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "bench_util.hpp"
#include "broker/protocol/manager_request.hpp"
#include "content/manager_run.hpp"
#include "core/json_reader.hpp"
#include "platform/files/text_file.hpp"
#include "platform/threads/cpu_count.hpp"

extern char** environ;

using namespace qor;
using namespace qor::bench;

namespace {

constexpr double kGoalSeconds = 0.020;
constexpr int kLeastRuns = 20;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const json::Value& member(const json::Value& v, std::string_view key, const fs::path& from) {
  const json::Value* found = v.find(key);
  if (!found) die(from.string() + " has no \"" + std::string(key) + "\"");
  return *found;
}

std::string text_member(const json::Value& v, std::string_view key, const fs::path& from) {
  const std::string* text = member(v, key, from).if_string();
  if (!text) die(from.string() + ": \"" + std::string(key) + "\" is not a string");
  return *text;
}

struct Run {
  double wall = 0;
  double cpu = 0;
  long faults = 0;  // minor page faults: pages first touched, most of them zero-filled
};

// One fresh manager process with the request file as its standard input and its output in out.
Run run_manager(const fs::path& manager, const fs::path& request, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, request.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = manager.native();
  char* argv[] = {program.data(), nullptr};
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) die("cannot start " + program + ": " + std::strerror(err));
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) die("lost the manager process");
  Run run{seconds_since(t0), 0, usage.ru_minflt};
  run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the manager's list failed: " + read_text(out));
  return run;
}

// The threads one list starts, counted by `strace -f -c` (clone and clone3 calls); -1 when strace
// is missing or cannot trace here.
long threads_started(const fs::path& manager, const fs::path& request, const fs::path& scratch) {
  const fs::path summary = scratch / "strace.txt";
  const std::string command = "strace -f -c -U calls,name -o " + quoted(summary) + " " + quoted(manager) + " < " +
                              quoted(request) + " > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return -1;
  std::ifstream in(summary);
  std::string line;
  long threads = 0;
  bool total = false;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    long calls = 0;
    std::string name;
    if (!(row >> calls >> name)) continue;
    if (name == "clone" || name == "clone3") threads += calls;
    total |= name == "total";
  }
  return total ? threads : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) die("usage: bench_manager_list MANAGER RUNTIME_CONTENT [runs]");
  const fs::path manager = fs::absolute(argv[1]);
  const fs::path content = fs::absolute(argv[2]);
  const int runs = argc > 3 ? std::max(kLeastRuns, std::atoi(argv[3])) : 25;

  const fs::path set_path = content / "bundled-runtime-set.json";
  auto set = json::parse(read_text(set_path));
  if (!set) die(set_path.string() + ": " + set.error().message);
  std::vector<std::string> order;
  const json::Array* packages = member(*set, "packages", set_path).if_array();
  if (!packages) die(set_path.string() + ": \"packages\" is not an array");
  for (const json::Value& package : *packages) order.push_back(text_member(package, "manifestSha256", set_path));
  const std::string key = read_text(content / "publisher.pub");

  Scratch scratch("list");
  const fs::path store = scratch / "store";
  const fs::path tmp = scratch / "tmp";
  fs::create_directories(tmp);
  auto installed = devkit::install_baseline_into_new_store(manager, store, key,
                                                           content / text_member(*set, "file", set_path),
                                                           text_member(*set, "archiveSha256", set_path), order, tmp);
  if (!installed) die("installing the development baseline: " + installed.error().message);
  json::Object action;
  action.push_back("type", "list");
  auto write_request = [&](const fs::path& path, const fs::path& root) {
    if (!platform::write_text_file(
            path, broker::manager_request_text(broker::build_manager_request(action, root.string(), key)))) {
      die("cannot write " + path.string());
    }
  };
  const fs::path request = scratch / "list-request.json";
  write_request(request, store);
  // For a look with other tools (strace, perf): a copy of the store (its links kept) and a list
  // request for it beside it.
  if (const char* keep = std::getenv("QOR_BENCH_KEEP_STORE")) {
    shell("cp -a " + quoted(store) + " " + quoted(keep));
    write_request(fs::path(keep).native() + ".request.json", fs::absolute(keep));
  }
  const fs::path out = scratch / "list-result.jsonl";
  const fs::path objects = store / "runtime-store" / "objects";
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(objects)) files += entry.is_regular_file();
  std::size_t runtimes = 0;

  // A warm-up of each, then the runs interleaved so that both see the same load.
  (void)run_manager(manager, request, out);
  const std::string reference = hash_all(objects, "openssl dgst -sha256", files);
  const std::string lenient = hash_all(objects, "sha256sum", files);
  shell(reference);
  std::vector<double> wall, cpu, theirs, user, faults;
  for (int i = 0; i < runs; ++i) {
    const Run run = run_manager(manager, request, out);
    wall.push_back(run.wall);
    cpu.push_back(run.cpu);
    faults.push_back(static_cast<double>(run.faults));
    auto t0 = std::chrono::steady_clock::now();
    shell(reference);
    theirs.push_back(seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    shell(lenient);
    user.push_back(seconds_since(t0));
  }
  // The last run's answer must be the whole catalog.
  const std::string output = read_text(out);
  const std::string last = output.substr(output.rfind('\n', output.size() - 2) + 1);
  auto line = json::parse(last);
  if (!line || !line->find("result")) die("the manager's list gave no result: " + output);
  const json::Value& result = *line->find("result");
  if (const json::Value* listed = result.find("runtimes"); listed && listed->if_array()) {
    runtimes = listed->if_array()->size();
  }
  if (runtimes != order.size()) die("the list holds " + std::to_string(runtimes) + " runtimes: " + last);

  const long threads = threads_started(manager, request, scratch.path());
  const double ours = median(wall);
  const double ratio = ours / median(theirs);
  const bool met = ours <= kGoalSeconds;
  std::size_t store_files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(store)) store_files += entry.is_regular_file();
  char layout[48];
  std::snprintf(layout, sizeof layout, "%zu runtimes, %zu files", runtimes, store_files);
  char threads_text[48] = "threads not counted (no strace)";
  if (threads >= 0) {
    std::snprintf(threads_text, sizeof threads_text, "%ld threads started on %u cores", threads,
                  platform::available_parallelism());
  }
  std::printf("%-11s %-20s ours %8.3f s | %-34s %8.3f s | ratio %5.2f | goal <= %.0f ms %-6s | %s %.3f s"
              " | median of %d: cpu %.3f s, %.0f page faults; %s\n",
              "list", layout, ours, "openssl dgst -sha256, fresh process", median(theirs), ratio, kGoalSeconds * 1000,
              met ? "met" : "MISSED", "sha256sum", median(user), runs, median(cpu), median(faults), threads_text);
  return met ? 0 : 2;
}
