// Writing, inspecting and extracting a runtime package, each against the tools that do the same
// work on the same bytes.
//
//   build/bench/bench_package [write] [inspect] [extract] [large] [small] [64m] [4g] ...
//
// The steps named (all three when none is) for each layout named (1 GiB in 64 files and 16,000
// files of 16 KiB when none is; 64m and 4g are 64 MiB and 4 GiB in 16 MiB files). It writes the
// payload, then times:
// - write: the package written by ZipWriter (stored entries) against `cp -r` of the payload
//   (no goal; `zip -0` alongside).
// - inspect: inspect_runtime_package against one `openssl dgst -sha256` over the payload files.
//   Goal: at most 1.05x.
// - extract: extract_package_payload (which checks the package, writes and hashes every payload
//   file once and flushes what it wrote) against the limit of that work, `cp -r` of the payload,
//   `sync` and one `openssl dgst -sha256` over the copy. Goal: at most 1.2x. `unzip`, `sync` and
//   openssl alongside.
// Page cache warm; each line the median of interleaved pairs (QOR_BENCH_ROUNDS, else 5; for
// extract 9 up to 256 MiB, 5 up to 1 GiB, 3 beyond). Exit status 2 when a goal is missed.
#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "bench_util.hpp"
#include "formats/runtime/package_archive.hpp"
#include "formats/runtime/package_extract.hpp"
#include "platform/zip/zip_writer.hpp"

using namespace qor;
using namespace qor::bench;

namespace {

void write_package(const fs::path& package, const fs::path& source, const test::SignedManifest& signed_manifest) {
  auto w = platform::ZipWriter::create_new(package);
  if (!w) die(w.error().message);
  const platform::ZipEntryOptions stored;
  auto add = [&](std::string_view name, std::string_view bytes) {
    if (auto s = w->add_bytes(name, bytes, stored); !s) die(s.error().message);
  };
  add(formats::kManifestEntry, signed_manifest.manifest_bytes);
  add(formats::kSignatureEntry, signed_manifest.signature_file);
  add(formats::kPublisherKeyEntry, signed_manifest.key_file);
  for (const auto& f : signed_manifest.manifest.files) {
    int fd = ::open((source / f.path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open " + f.path);
    auto added = w->add_file(f.path, fd, stored);
    ::close(fd);
    if (!added) die(added.error().message);
  }
  if (auto s = w->finish(); !s) die(s.error().message);
}

struct Steps {
  bool write = false, inspect = false, extract = false;
};

bool run_layout(const Layout& layout, const Steps& steps) {
  Scratch scratch("package");
  const fs::path source = scratch / "source";
  const test::SignedManifest signed_manifest = write_payload(source, layout);
  const std::vector<formats::TrustedPublisher> trusted{signed_manifest.trusted()};
  const std::size_t files = signed_manifest.manifest.files.size();
  const fs::path package = scratch / "p.qorruntime";
  const fs::path copy = scratch / "copy";
  const int n = rounds();
  bool met = true;

  if (steps.write) {
    auto clear = [&] {
      fs::remove(package);
      fs::remove_all(copy);
    };
    auto [ours, theirs] = median_of_pairs(
        n, [&] { write_package(package, source, signed_manifest); }, [&] { shell("cp -r " + quoted(source) + " " + quoted(copy)); },
        clear);
    clear();
    double zip = median_time(
        n, [&] { shell("cd " + quoted(source) + " && zip -q -0 -r " + quoted(scratch / "z.zip") + " payload"); },
        [&] { fs::remove(scratch / "z.zip"); });
    fs::remove(scratch / "z.zip");
    met &= report("write", layout, ours, "cp -r", theirs, 0, "zip -0", zip);
  }
  write_package(package, source, signed_manifest);

  if (steps.inspect) {
    auto [ours, theirs] = median_of_pairs(
        n,
        [&] {
          auto r = formats::inspect_runtime_package(package, trusted);
          if (!r) die(r.error().message);
        },
        [&] { shell(hash_all(source, "openssl dgst -sha256", files)); }, [] {});
    double user = median_time(n, [&] { shell(hash_all(source, "sha256sum", files)); });
    met &= report("inspect", layout, ours, "openssl dgst -sha256", theirs, 1.05, "sha256sum", user);
  }

  if (steps.extract) {
    const fs::path staging = scratch / "staging";
    const fs::path unzipped = scratch / "unzipped";
    fs::create_directories(staging);
    std::optional<formats::ExtractedRuntimePackage> kept;  // removed untimed
    auto clear = [&] {
      kept.reset();
      fs::remove_all(unzipped);
      fs::remove_all(copy);
      ::sync();
    };
    auto [ours, theirs] = median_of_pairs(
        pair_rounds(std::uint64_t{layout.files} * layout.bytes_each),
        [&] {
          auto r = formats::extract_package_payload(package, trusted, staging);
          if (!r) die(r.error().message);
          kept.emplace(std::move(r).value());
        },
        [&] { shell(copy_sync_hash(source, copy, files)); }, clear);
    const double unzip = median_time(
        1,
        [&] {
          shell("mkdir " + quoted(unzipped) + " && unzip -q " + quoted(package) + " -d " + quoted(unzipped) +
                " && sync");
          shell(hash_all(unzipped, "openssl dgst -sha256", files));
        },
        clear);
    clear();
    met &= report("extract", layout, ours, kCopySyncHash, theirs, 1.2, "unzip + sync + openssl", unzip);
  }
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  Steps steps;
  std::vector<char*> layouts{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "write") steps.write = true;
    else if (arg == "inspect") steps.inspect = true;
    else if (arg == "extract") steps.extract = true;
    else layouts.push_back(argv[i]);
  }
  if (!steps.write && !steps.inspect && !steps.extract) steps = {true, true, true};
  bool met = true;
  for (const Layout& layout : layouts_from(static_cast<int>(layouts.size()), layouts.data(), 1)) {
    met &= run_layout(layout, steps);
  }
  return met ? 0 : 2;
}
