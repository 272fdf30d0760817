// Every package reader refuses the same entries: one whose Unix mode is no plain file's, one whose
// CRC-32 does not match its bytes (even bytes of the signed digest), and one whose local header
// names another file than the central directory. Each refuses in its own words. (This binary
// links every reader: runtime packages, baseline bundles, model and LoRA packages.)
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/loras/lora_extract.hpp"
#include "app/models/payload_extract.hpp"
#include "formats/baseline/baseline_bundle.hpp"
#include "formats/lora/lora_package.hpp"
#include "formats/model/model_entry_hash.hpp"
#include "formats/model_package_fixture.hpp"
#include "formats/package_fixture.hpp"
#include "formats/runtime/package_extract.hpp"
#include "lora_store_fixture.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_forge.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;

// What is wrong with the entry, as the readers tell faults apart.
enum class Fault { not_regular, special, set_id, crc, local_name };

// One way to spoil an entry. The change is made before the archive is forged, and the fault
// selects the expected text, so several kinds can share one fault.
struct EntryKind {
  const char* what;
  std::function<void(ForgeEntry&)> change;
  Fault fault;
};

// The CRC case flips the lowest bit of the correct checksum and leaves the data alone, so the
// signed digest still matches and only the CRC check can object. The local name keeps the folder
// and swaps the file: "payload/lib/data.bin" becomes "payload/lib/evil.py". For a name without a
// slash, rfind gives npos, npos + 1 wraps to 0, and "evil.py" stands alone.
std::vector<EntryKind> entry_kinds() {
  // The values are whole Unix modes in octal, file type included. 0104755, for example, is a
  // regular file (0100000) with the set-user-id bit (04000) and permissions 0755, so the type
  // alone would pass and only the extra bit is at fault.
  auto mode = [](std::uint32_t m) { return [m](ForgeEntry& e) { e.mode(m); }; };
  return {
      {"a symbolic link", mode(0120777), Fault::not_regular},
      {"a FIFO", mode(0010644), Fault::special},
      {"a folder", mode(0040755), Fault::special},
      {"a socket", mode(0140644), Fault::special},
      {"a character device", mode(0020644), Fault::special},
      {"a block device", mode(0060644), Fault::special},
      {"a set-user-id file", mode(0104755), Fault::set_id},
      {"a set-group-id file", mode(0102755), Fault::set_id},
      {"a sticky file", mode(0101644), Fault::set_id},
      {"a wrong CRC-32 over the signed bytes", [](ForgeEntry& e) { e.crc = crc32_of(e.data) ^ 1; }, Fault::crc},
      {"another name in the local header",
       [](ForgeEntry& e) { e.local_name = e.name.substr(0, e.name.rfind('/') + 1) + "evil.py"; }, Fault::local_name},
  };
}

// The refusals of the runtime readers, which share their entry check and report reads as I/O.
std::string runtime_text(Fault fault, const std::string& name) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when a new fault is added. The final return only serves values outside the enum.
  switch (fault) {
    case Fault::not_regular: return "archive entry is not a regular file: " + name;
    case Fault::special: return "archive entry has a special file type: " + name;
    case Fault::set_id: return "archive entry has set-id or sticky mode bits: " + name;
    case Fault::crc: return "bundle I/O failed: entry fails its CRC-32 check: " + name;
    case Fault::local_name: return "invalid ZIP container: entry's local header names another file: " + name;
  }
  return {};
}

// The mode faults read the same as for the runtime readers. A wrong CRC is reported as failed
// verification, and the header mismatch comes without the ZIP container prefix.
std::string model_text(Fault fault, const std::string& name) {
  switch (fault) {
    case Fault::crc: return "Extracted file failed verification: " + name;
    case Fault::local_name: return "entry's local header names another file: " + name;
    default: return runtime_text(fault, name);
  }
}

// The three mode faults share one text here, and the checksum refusal does not name the entry.
std::string lora_text(Fault fault, const std::string& name) {
  switch (fault) {
    case Fault::crc: return "Invalid checksum";
    case Fault::local_name: return "entry's local header names another file: " + name;
    default: return "LoRA entries must be stored regular files: " + name;
  }
}

// One reader: the entries of a good package, the payload entry the table changes, and what the
// reader answers for a file of those entries ("ok" when it takes it).
struct Reader {
  const char* what;
  std::vector<ForgeEntry> entries;
  std::string target;
  // The package file lies directly in the work folder, so a reader that unpacks shares that folder
  // with it.
  std::function<std::string(const fs::path& package, const fs::path& work)> read;
  std::function<std::string(Fault, const std::string&)> refusal;
};

std::vector<Reader> readers() {
  std::vector<Reader> out;
  const PackageFixture runtime = small_package();
  // The fixtures are locals of this function, while the readers run after it has returned. The
  // lambdas therefore capture the trusted keys by value, and the entries are stored in each
  // Reader.
  const auto trusted = runtime.trusted();
  const std::string runtime_target = "payload/lib/data.bin";
  out.push_back({"runtime package inspection", runtime.entries(), runtime_target,
                 [trusted](const fs::path& p, const fs::path&) { return text_of(formats::inspect_runtime_package(p, trusted)); },
                 runtime_text});
  out.push_back({"runtime package extraction", runtime.entries(), runtime_target,
                 [trusted](const fs::path& p, const fs::path& work) {
                   return text_of(formats::extract_package_payload(p, trusted, work));
                 },
                 runtime_text});

  std::vector<ForgeEntry> bundle = baseline_bundle_entries({&runtime});
  std::string object;
  // A bundle stores payload files under "objects/", so the entry to spoil is found by its bytes
  // rather than by its payload path.
  for (const ForgeEntry& e : bundle) {
    if (e.name.starts_with("objects/") && e.data == runtime.payload.at(runtime_target)) object = e.name;
  }
  out.push_back({"baseline bundle extraction", bundle, object,
                 [trusted](const fs::path& p, const fs::path& work) {
                   // Opened as the manager opens it.
                   platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                   // The descriptor is moved in, so the extraction takes over its ownership.
                   return text_of(formats::extract_baseline_objects(std::move(fd), trusted, work));
                 },
                 runtime_text});

  const ModelPackageFixture model;
  const formats::TrustedPublisherSet model_key{model.manifest.publisher_key_id};
  out.push_back({"model package install", model.entries(), "payload/model/unet.bin",
                 [model_key](const fs::path& p, const fs::path& work) {
                   // Extraction needs the inspection's result. A fault may surface in either step,
                   // so whichever fails first gives the reader's answer.
                   auto inspected = formats::model_bundle::inspect_model_package(p, model_key);
                   if (!inspected) return text_of(inspected);
                   return text_of(app::models::extract_verified_payload(p, *inspected, work / "staging", std::nullopt,
                                                                         formats::model_bundle::no_progress()));
                 },
                 model_text});

  const LoraPackageFixture lora;
  const std::string lora_target(kLoraTensorA);
  // Review runs with no trusted publisher at all and must still answer "ok" for the good package;
  // the install below requires the signing key.
  out.push_back({"LoRA package review", lora.entries(), lora_target,
                 [](const fs::path& p, const fs::path&) { return text_of(formats::inspect_lora_package(p, {})); },
                 lora_text});
  const formats::TrustedPublisherSet lora_key{lora.key_id()};
  out.push_back({"LoRA package install", lora.entries(), lora_target,
                 [lora_key](const fs::path& p, const fs::path&) {
                   auto inspected = formats::inspect_lora_package(p, lora_key);
                   if (!inspected) return text_of(inspected);
                   // Each read gets a store of its own, because the fixed staging name would be
                   // refused as taken the second time. It is declared before the staging entry and
                   // so outlives it.
                   LoraStore store;
                   auto staging = app::loras::create_lora_staging_entry(store.open(), ".staging-ink-1");
                   if (!staging) return text_of(staging);
                   return text_of(app::loras::extract_lora_package(p, *inspected, *staging));
                 },
                 lora_text});
  return out;
}

// Runs six readers against eleven kinds of bad entry, with one good package for each reader first.
TEST(PackageEntryRule, EveryReaderRefusesEntriesThatAreNoPlainFileOrDisagreeWithTheirHeaders) {
  for (const Reader& reader : readers()) {
    {
      // The unchanged package has to be accepted, or the refusals below could come from the
      // fixture instead of the spoiled entry.
      SCOPED_TRACE(reader.what);
      TempDir dir;
      EXPECT_EQ(reader.read(dir.write("good.qorlora", forge_zip(reader.entries)), dir.path()), "ok");
    }
    for (const EntryKind& kind : entry_kinds()) {
      SCOPED_TRACE(std::string(reader.what) + ", " + kind.what);
      // Works on a copy, so each kind spoils exactly one entry of an otherwise good package.
      std::vector<ForgeEntry> entries = reader.entries;
      ForgeEntry* target = find_entry(entries, reader.target);
      ASSERT_NE(target, nullptr);
      kind.change(*target);
      TempDir dir;
      // The expected text uses the central directory's name even when the local header says
      // "evil.py". The fresh folder keeps leftovers of one extraction from affecting the next.
      EXPECT_EQ(reader.read(dir.write("bad.qorlora", forge_zip(entries)), dir.path()),
                reader.refusal(kind.fault, reader.target));
    }
  }
}

}  // namespace
}  // namespace qor::test
