// Writing, inspecting and extracting a runtime package, each against the tools that do the same
// work on the same bytes.
//
//   build/bench/bench_package [large] [small]
//
// For each layout (1 GiB in 64 files; 16,000 files of 16 KiB) it writes the payload, then times:
// - write: the package written by ZipWriter (stored entries) against `cp -r` of the payload
//   (no goal; `zip -0` alongside);
// - inspect: inspect_runtime_package against one `openssl dgst -sha256` over the payload files.
//   Goal: at most 1.05x;
// - extract: extract_package_payload (which inspects the package first and flushes what it wrote)
//   against `unzip`, `sync` and `openssl dgst -sha256` over the unzipped files. Goal: at most 1.3x.
// Page cache warm; the median of five interleaved pairs (QOR_BENCH_ROUNDS). Exit status 2 when a goal is
// missed.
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

bool run_layout(const Layout& layout) {
  Scratch scratch("package");
  const fs::path source = scratch / "source";
  const test::SignedManifest signed_manifest = write_payload(source, layout);
  const std::vector<formats::TrustedPublisher> trusted{signed_manifest.trusted()};
  const std::size_t files = signed_manifest.manifest.files.size();
  const fs::path package = scratch / "p.qorruntime";
  const fs::path copy = scratch / "copy";
  const int n = rounds();
  bool met = true;

  {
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

  {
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

  {
    const fs::path staging = scratch / "staging";
    const fs::path unzipped = scratch / "unzipped";
    fs::create_directories(staging);
    std::optional<formats::ExtractedRuntimePackage> kept;  // removed untimed
    auto unzip_then = [&](std::string_view tool) {
      shell("mkdir " + quoted(unzipped) + " && unzip -q " + quoted(package) + " -d " + quoted(unzipped) + " && sync");
      shell(hash_all(unzipped, tool, files));
    };
    auto clear = [&] {
      kept.reset();
      fs::remove_all(unzipped);
      ::sync();
    };
    auto [ours, theirs] = median_of_pairs(
        n,
        [&] {
          auto r = formats::extract_package_payload(package, trusted, staging);
          if (!r) die(r.error().message);
          kept.emplace(std::move(r).value());
        },
        [&] { unzip_then("openssl dgst -sha256"); }, clear);
    double user = median_time(n, [&] { unzip_then("sha256sum"); }, clear);
    clear();
    met &= report("extract", layout, ours, "unzip + sync + openssl dgst -sha256", theirs, 1.3,
                  "unzip + sync + sha256sum", user);
  }
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  bool met = true;
  for (const Layout& layout : layouts_from(argc, argv, 1)) met &= run_layout(layout);
  return met ? 0 : 2;
}
