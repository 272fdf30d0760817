// qor-lora-devkit's LoRA sources as a developer uses them: "source" writes a family's candidate
// (sparse), "inspect" reports it as the application does, and a source written by another program
// (Python's JSON writer, tests/devkit/write_lora_source.py) reads the same; "layouts" gives the
// records a converter must report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "devkit/lora_devkit_run.hpp"
#include "formats/conversion/lora_factor_layout.hpp"
#include "formats/records/package_records.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;

// These tests run qor-lora-devkit's source, inspect and layouts commands and hold their output
// against a fixed table of families. Each source file goes through inspect, whose single JSON line
// is parsed and then checked field by field by one shared function. This helper runs the outside
// programs, sha256sum and Python, with both output streams captured, so the hash and the second
// writer do not depend on the devkit's own code. The layouts test reads the same table, so a new
// family needs a row there.
ProgramRun run_tool(const std::string& program, std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.std_output = platform::Stdio::pipe();
  options.std_error = platform::Stdio::pipe();
  return run_program(options);
}

std::string sha256sum_of(const fs::path& path) {
  const ProgramRun run = run_tool("/usr/bin/sha256sum", {path.string()});
  // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void. The
  // hash is the first 64 characters of the line; the file name follows it.
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out.substr(0, 64);
}

// The inspection line of the file, parsed.
json::Value inspected(const fs::path& path) {
  const ProgramRun run = run_lora_devkit({"inspect", path.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.ends_with("\n"));
  // The first newline must be the last character, so the report is one line. Empty output would
  // pass this check, since size() - 1 wraps round to npos; the ends_with check above catches it.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
  auto value = json::parse(run.out);
  EXPECT_TRUE(value) << run.out;
  return value ? *value : json::Value();
}

struct Family {
  std::string id;
  // The number of complete factor pairs, which is also the number of records layouts must list for
  // the family.
  std::uint64_t pairs;
  std::uint64_t rank;
};

const std::vector<Family>& families() {
  // Z-Image has to stay first, because its own test takes families()[0].
  static const std::vector<Family> all = {
      {"zimage-turbo-512", 210, 16}, {"flux2-klein-9b", 144, 16}, {"krea2", 256, 32}};
  return all;
}

void expect_candidate(const json::Value& v, const Family& family, const fs::path& path) {
  // Adds the path to every failure below, which tells the devkit's file from Python's for the same
  // family.
  SCOPED_TRACE(path.string());
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(*v.find("candidateFamily")->if_string(), family.id);
  EXPECT_EQ(*v.find("candidateCompatible")->if_bool(), true);
  EXPECT_EQ(*v.find("candidateFactorCount")->if_unsigned(), family.pairs);
  EXPECT_EQ(*v.find("completePairs")->if_unsigned(), family.pairs);
  EXPECT_EQ(*v.find("incompletePairs")->if_unsigned(), 0u);
  // The whole array is compared, so the file must hold this single rank: [32] for krea2, for
  // example.
  EXPECT_EQ(*v.find("ranks"), json::Value(json::Array{family.rank}));
  EXPECT_EQ(*v.find("dtypes"), json::Value(json::Array{"BF16"}));
  EXPECT_EQ(*v.find("bytes")->if_unsigned(), fs::file_size(path));
  EXPECT_EQ(*v.find("sha256")->if_string(), sha256sum_of(path));
}

TEST(LoraSource, ZImageSourceIsSeventyMegabytesOfWhichAlmostNoneIsAllocated) {
  TempDir dir;
  const fs::path path = dir / "zimage.safetensors";
  const ProgramRun made = run_lora_devkit({"source", "zimage-turbo-512", path.string(), "--metadata",
                                           "modelspec.title=Ink Wash", "--metadata", "trigger=ink, wash"});
  ASSERT_EQ(made.status, 0) << made.err;
  // At two bytes an element the factors alone take 70041600 bytes, so the upper bound leaves
  // 158400 for the header and the alphas.
  EXPECT_GT(fs::file_size(path), 70'000'000u);
  EXPECT_LT(fs::file_size(path), 70'200'000u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes whatever the file system's block size. Less than 1 MiB may
  // be allocated, so the temporary folder's file system must support sparse files.
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20);
  const json::Value v = inspected(path);
  expect_candidate(v, families()[0], path);
  EXPECT_EQ(*v.find("metadataName")->if_string(), "Ink Wash");
  EXPECT_EQ(*v.find("metadataBaseModel")->if_string(), "Z-Image/lora");
  // The one trigger value "ink, wash" is split at the comma and loses its space.
  EXPECT_EQ(*v.find("candidateTriggers"), json::Value(json::Array{"ink", "wash"}));
  // One alpha for each of the 210 pairs.
  EXPECT_EQ(*v.find("alphaCount")->if_unsigned(), 210u);
}

TEST(LoraSource, EveryFamilyReadsTheSameFromTheDevkitAndFromAnotherWriter) {
  TempDir dir;
  for (const Family& family : families()) {
    const fs::path ours = dir / (family.id + ".safetensors");
    const ProgramRun made = run_lora_devkit({"source", family.id, ours.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    // Both files are held to the same expectations, but size and hash are taken from each file
    // itself, so the two writers need not produce equal bytes.
    expect_candidate(inspected(ours), family, ours);

    const fs::path theirs = dir / (family.id + "-python.safetensors");
    const ProgramRun written = run_tool("/usr/bin/python3", {"-B", std::string(QOR_SOURCE_DIR) + "/tests/devkit/write_lora_source.py",
                                                             family.id, theirs.string()});
    ASSERT_EQ(written.status, 0) << written.err;
    expect_candidate(inspected(theirs), family, theirs);
  }
}

TEST(LoraSource, InspectFailureIsItsTextAloneWithStatusOne) {
  TempDir dir;
  const fs::path path = dir / "source.safetensors";
  ASSERT_EQ(run_lora_devkit({"source", "krea2", path.string()}).status, 0);
  // The link points to a valid source, so being a link is the only reason for inspect to refuse
  // it.
  fs::create_symlink(path, dir / "link.safetensors");
  const ProgramRun linked = run_lora_devkit({"inspect", (dir / "link.safetensors").string()});
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(linked.out, "");
  EXPECT_EQ(linked.err, "Select one regular .safetensors LoRA source file.\n");
  // An existing file is never overwritten.
  EXPECT_EQ(run_lora_devkit({"source", "krea2", path.string()}).status, 1);
  EXPECT_EQ(run_lora_devkit({"source", "sdxl", (dir / "x.safetensors").string()}).status, 1);
}

TEST(LoraSource, LayoutsAreEachFamilysRecordsInIndexOrder) {
  const ProgramRun run = run_lora_devkit({"layouts"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto value = json::parse(run.out);
  ASSERT_TRUE(value) << value.error().message;
  ASSERT_TRUE(value->is_object());
  // Exactly three entries, and each family is looked up below, so the output can hold no family
  // beyond the table.
  ASSERT_EQ(value->if_object()->size(), 3u);
  for (const Family& family : families()) {
    const json::Value* records = value->find(family.id);
    ASSERT_NE(records, nullptr) << family.id;
    // Parsed as a converter's records would be and then matched against the layout, so a record
    // missing or out of place fails here.
    auto factors = formats::factor_records_from_json(*records);
    ASSERT_TRUE(factors) << factors.error().message;
    EXPECT_EQ(factors->size(), family.pairs);
    EXPECT_TRUE(formats::factors_match_layout(*formats::factor_layout_of(family.id), *factors)) << family.id;
  }
}

}  // namespace
}  // namespace qor::test
