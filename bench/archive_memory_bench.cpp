// Peak memory of refusing a hostile archive of each kind the programs read: a runtime package, a
// baseline bundle, a model package and a LoRA package, each counting as many entries as its kind
// may hold, with names as long as its kind lets through, then also with as many and as large
// extra fields as it lets through, and with names of 1,000 bytes as a forger would pick them.
// Every archive is refused; what matters is the memory it takes to get there.
//
//   build/bench/bench_archive_memory [folder, default $TMPDIR]
//
// Each refusal runs in a fresh process of this program (so nothing the writer used counts), whose
// peak resident size the kernel reports at its end. Goal: below 100 MB for every archive. Exit
// status 2 when a goal is missed. A bound, not a speed: the times are printed for information.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_util.hpp"
#include "core/sha256.hpp"
#include "formats/baseline/baseline_bundle.hpp"
#include "formats/lora/lora_archive.hpp"
#include "formats/lora/lora_package.hpp"
#include "formats/model/model_package_check.hpp"
#include "formats/runtime/package_archive.hpp"
#include "platform/zip/zip_end_records.hpp"
#include "platform/zip/zip_reader.hpp"

using namespace qor;
using namespace qor::bench;

namespace {

constexpr double kGoalMegabytes = 100;

// A zip archive of empty stored entries, written as it goes: the local records first, the central
// directory (kept only as its record count) written in a second pass, then the Zip64 end records.
class ZipStream {
 public:
  explicit ZipStream(const fs::path& path) : file_(std::fopen(path.c_str(), "wb")), path_(path) {
    if (!file_) die("cannot write " + path.string());
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  }

  // Writes every entry: the local records, then the directory. name(i) and extra(i) give the
  // entry's name and its central record's extra fields.
  void write(std::uint64_t count, const std::function<std::string(std::uint64_t)>& name,
             const std::function<std::string(std::uint64_t)>& extra) {
    std::vector<std::uint32_t> offsets;
    offsets.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      offsets.push_back(static_cast<std::uint32_t>(at_));
      const std::string n = name(i);
      put32(0x04034b50);
      put16(20);
      put16(0);
      put16(0);  // stored
      put16(0);
      put16(0x5821);
      put32(0);
      put32(0);
      put32(0);
      put16(static_cast<std::uint16_t>(n.size()));
      put16(0);
      bytes(n);
    }
    const std::uint64_t directory_at = at_;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::string n = name(i);
      const std::string e = extra(i);
      put32(0x02014b50);
      put16(3 << 8 | 20);
      put16(20);
      put16(0);
      put16(0);
      put16(0);
      put16(0x5821);
      put32(0);
      put32(0);
      put32(0);
      put16(static_cast<std::uint16_t>(n.size()));
      put16(static_cast<std::uint16_t>(e.size()));
      put16(0);
      put16(0);
      put16(0);
      put32(0100644u << 16);
      put32(offsets[i]);
      bytes(n);
      bytes(e);
    }
    const std::uint64_t directory_size = at_ - directory_at;
    const std::uint64_t zip64_at = at_;
    put32(0x06064b50);
    put64(44);
    put16(45);
    put16(45);
    put32(0);
    put32(0);
    put64(count);
    put64(count);
    put64(directory_size);
    put64(directory_at);
    put32(0x07064b50);
    put32(0);
    put64(zip64_at);
    put32(1);
    put32(0x06054b50);
    put16(0);
    put16(0);
    put16(0xffff);
    put16(0xffff);
    put32(static_cast<std::uint32_t>(directory_size));
    put32(static_cast<std::uint32_t>(directory_at));
    put16(0);
    if (std::fclose(file_) != 0) die("cannot write " + path_.string());
    file_ = nullptr;
    directory_bytes = directory_size;
  }

  std::uint64_t directory_bytes = 0;

 private:
  void bytes(std::string_view b) {
    if (std::fwrite(b.data(), 1, b.size(), file_) != b.size()) die("cannot write " + path_.string());
    at_ += b.size();
  }
  void le(std::uint64_t v, int n) {
    char b[8];
    for (int i = 0; i < n; ++i) b[i] = static_cast<char>(v >> (8 * i));
    bytes(std::string_view(b, static_cast<std::size_t>(n)));
  }
  void put16(std::uint64_t v) { le(v, 2); }
  void put32(std::uint64_t v) { le(v, 4); }
  void put64(std::uint64_t v) { le(v, 8); }

  std::FILE* file_;
  fs::path path_;
  std::uint64_t at_ = 0;
};

// The name of entry i: the prefix, the index, then "x" up to length bytes; with no length, the
// prefix and a digest, as a baseline bundle names its objects.
std::string padded_name(std::string_view prefix, std::uint64_t i, std::size_t length) {
  if (length == 0) return std::string(prefix) + formats::sha256_hex(std::to_string(i));
  std::string name = std::string(prefix) + std::to_string(i) + "-";
  if (name.size() < length) name.append(length - name.size(), 'x');
  return name;
}

// count extra fields of together bytes bytes (count of them at least 4 bytes each).
std::string extra_fields(std::size_t count, std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = (bytes - out.size()) / (count - i) - 4;
    out.append("\x99\x99", 2);
    out.push_back(static_cast<char>(size & 0xff));
    out.push_back(static_cast<char>(size >> 8));
    out.append(size, '\0');
  }
  return out;
}

struct Kind {
  std::string name;
  platform::ZipLimits limits;
  std::string prefix;        // of every entry name
  bool digest_names = false;  // names are the prefix and a digest, of the kind's own form
  std::function<std::string(const fs::path&)> refuse;
};

std::vector<Kind> kinds() {
  return {
      {"runtime package", formats::kPackageEntryLimit.zip(), "payload/", false,
       [](const fs::path& path) {
         auto inspected = formats::inspect_runtime_package(path, {});
         return inspected ? std::string("accepted") : inspected.error().message;
       }},
      {"baseline bundle", formats::kBaselineEntryLimit.zip(), "objects/data/", true,
       [](const fs::path& path) {
         auto archive = formats::check_bundle_input(path, formats::kBaselineEntryLimit);
         if (!archive) return archive.error().message;
         auto opened = formats::open_baseline_bundle(*archive, {});
         return opened ? std::string("accepted") : opened.error().message;
       }},
      {"model package", formats::model_bundle::kModelPackageZipLimits, "payload/", false,
       [](const fs::path& path) {
         auto inspected = formats::model_bundle::inspect_model_package(path, {});
         return inspected ? std::string("accepted") : inspected.error().message;
       }},
      {"LoRA package", formats::kLoraPackageZipLimits, "payload/factors/", false,
       [](const fs::path& path) {
         auto inspected = formats::inspect_lora_package(path, {});
         return inspected ? std::string("accepted") : inspected.error().message;
       }},
  };
}

// Runs in the fresh process: refuses the archive and prints the message.
int refuse_here(const std::string& kind_name, const fs::path& path) {
  for (const Kind& kind : kinds()) {
    if (kind.name == kind_name) {
      std::printf("%s", kind.refuse(path).c_str());
      return 0;
    }
  }
  return 1;
}

struct Measured {
  double megabytes = 0;
  double seconds = 0;
  std::string refusal;
};

Measured measure(const char* self, const std::string& kind, const fs::path& path) {
  int out[2];
  if (::pipe(out) != 0) die("pipe failed");
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(self, self, "--refuse", kind.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  struct rusage usage {};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("the refusal of " + path.string() + " did not end normally");
  }
  Measured m;
  m.seconds = seconds_since(t0);
  m.megabytes = static_cast<double>(usage.ru_maxrss) * 1024 / 1e6;  // ru_maxrss is in KiB
  m.refusal = text.substr(0, 90);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--refuse") return refuse_here(argv[2], argv[3]);
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  Scratch scratch("archive-memory", base);
  bool met = true;
  for (const Kind& kind : kinds()) {
    const std::uint64_t count = kind.limits.max_entries;
    const platform::zipio::DirectoryBounds bounds = platform::zipio::directory_bounds(kind.limits, count);
    // The names as long as the kind lets them be, then the same with the extra fields each record
    // may carry on average, each as large as they may be; and names of 1,000 bytes.
    // A baseline's names have one form: the longest that passes its reader's checks.
    const std::uint64_t long_name = kind.digest_names ? 0 : std::min<std::uint64_t>(bounds.name_bytes / count, 65535);
    const std::string long_text =
        kind.digest_names ? "object names" : "names of " + std::to_string(long_name) + " bytes";
    const std::uint64_t fields = bounds.extra_fields / count;
    const std::uint64_t field_bytes = std::min<std::uint64_t>(bounds.other_bytes / count, 65535);
    struct Shape {
      std::string what;
      std::uint64_t name_bytes;
      std::uint64_t fields;
    };
    for (const Shape& shape : {Shape{long_text, long_name, 0},
                               Shape{"the same and " + std::to_string(fields) + " extra fields", long_name, fields},
                               Shape{"names of 1000 bytes", 1000, 0}}) {
      const fs::path path = scratch / "hostile.zip";
      ZipStream zip(path);
      const std::string extra = shape.fields ? extra_fields(shape.fields, field_bytes) : std::string();
      zip.write(
          count, [&](std::uint64_t i) { return padded_name(kind.prefix, i, shape.name_bytes); },
          [&](std::uint64_t) { return extra; });
      const Measured m = measure(argv[0], kind.name, path);
      const bool ok = m.megabytes < kGoalMegabytes;
      met = met && ok;
      std::printf("archive-memory %-15s %6llu entries, %-30s directory %6.1f MB | peak %6.1f MB | goal < %.0f MB %-6s "
                  "| %.2f s | %s\n",
                  kind.name.c_str(), static_cast<unsigned long long>(count), shape.what.c_str(),
                  static_cast<double>(zip.directory_bytes) / 1e6, m.megabytes, kGoalMegabytes, ok ? "met" : "MISSED",
                  m.seconds, m.refusal.c_str());
      std::fflush(stdout);
      fs::remove(path);
    }
  }
  return met ? 0 : 2;
}
