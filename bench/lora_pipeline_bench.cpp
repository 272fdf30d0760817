// A Krea 2 conversion from its converter's exit to the verified package: the source hashed again,
// the 512 factor files verified, the package source linked, the notice and pack definition
// written, the package written and signed, and read back. Against, in one run over the same
// factor files, `openssl dgst -sha256` of every file (hashing with the processor's SHA
// instructions) plus `zip -0` of them into one archive. Goal: within twice their sum. The same
// with `sha256sum`, which lacks those instructions, alongside.
//
//   build/bench/bench_lora_pipeline [folder]
//
// The converter is a script that links a bank of random finite factor files (about 229 MB) into
// its work folder and reports them; the clock starts at its last progress line. The source is
// the devkit's sparse Krea 2 candidate. Scratch files go below folder ($TMPDIR or /tmp unless
// given); page cache warm; the median of five interleaved pairs (QOR_BENCH_ROUNDS). Exit status 2 when the
// goal is missed.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "app/conversion/conversion_pipeline.hpp"
#include "bench_util.hpp"
#include "core/json_writer.hpp"
#include "formats/conversion/lora_factor_layout.hpp"
#include "formats/conversion/lora_graphs.hpp"
#include "formats/conversion/lora_safetensors.hpp"
#include "lora/safetensors_writer.hpp"
#include "support/lora_family_fixture.hpp"

using namespace qor;
using namespace qor::bench;

namespace {

constexpr std::string_view kConverter = R"py(
import argparse, json, os, secrets
parser = argparse.ArgumentParser()
for name in ("--source", "--expected-sha256", "--lora-id", "--staging-root"):
    parser.add_argument(name, required=True)
args = parser.parse_args()
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench-bank.json"), encoding="utf-8") as f:
    bank = json.load(f)
work = os.path.join(args.staging_root, "%s-%s" % (args.lora_id, secrets.token_hex(12)))
os.mkdir(work, 0o700)
root = os.path.join(work, "factors")
os.mkdir(root, 0o700)
for name in sorted(os.listdir(bank["bank"])):
    os.link(os.path.join(bank["bank"], name), os.path.join(root, name))
total = len(bank["factors"])
for done in range(1, total + 1):
    print("QOR_LORA_CONVERSION_PROGRESS=" + json.dumps({"schemaVersion": 1, "stage": "convert-factors",
                                                        "completed": done, "total": total}))
print("QOR_LORA_CONVERSION_RESULT=" + json.dumps({
    "schemaVersion": 1, "status": "converted", "modelFamily": "krea2-realism",
    "contractId": "krea2-factor-input-rank32-v1", "rankClass": 32, "sourceSha256": args.expected_sha256,
    "sourceBytes": bank["sourceBytes"], "factorCount": total, "tensorCount": 2 * total,
    "qualification": "verified", "factorRoot": root, "factors": bank["factors"]}), flush=True)
)py";

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) die("cannot write " + path.string());
}

// Random FP16 values, none with every exponent bit set.
void write_finite_factor(const fs::path& path, std::uint64_t bytes, std::mt19937_64& rng) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) die("cannot write " + path.string());
  std::vector<std::uint64_t> chunk(1 << 16);
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& w : chunk) w = rng() & 0xbfffbfffbfffbfff;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, chunk.size() * 8));
    if (std::fwrite(chunk.data(), 1, n, f) != n) die("cannot write " + path.string());
    done += n;
  }
  if (std::fclose(f) != 0) die("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  Scratch scratch("lora-pipeline", base);

  // The bank of factor files and what the converter reports of them.
  const std::vector<formats::FactorRecord> records = formats::layout_factor_records(formats::krea2_factor_layout());
  const fs::path bank = scratch / "bank";
  fs::create_directories(bank);
  std::mt19937_64 rng(55);
  std::uint64_t total = 0;
  json::Array factors;
  for (const formats::FactorRecord& r : records) {
    for (const formats::FactorTensor* t : {&r.a, &r.b}) {
      const std::uint64_t bytes = 2 * t->shape[0] * t->shape[1];
      write_finite_factor(bank / t->path.substr(std::string_view("payload/factors/").size()), bytes, rng);
      total += bytes;
    }
    factors.push_back(r.to_json_value());
  }

  // The source, its inspection and the grant.
  const fs::path source = scratch / "krea2.safetensors";
  auto header = devkit::family_source_header("krea2");
  if (!header) die(header.error().message);
  if (auto written = devkit::write_safetensors(source, *header); !written) die(written.error().message);
  auto inspected = formats::inspect_safetensors_lora(source);
  if (!inspected) die(inspected.error().message);
  app::conversion::LoraSourceGrant grant{source, inspected->sha256, inspected->bytes, inspected->to_json_value()};

  // The resource runtime: the engine's place (the converter's root is found from it), the
  // interpreter and the converter.
  const fs::path runtime = scratch / "runtime";
  write_text(runtime / "target/qorvane/app.py", "# the bundled engine's place\n");
  write_text(runtime / "python-arm64-torch/python.exe", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
  fs::permissions(runtime / "python-arm64-torch/python.exe", fs::perms::owner_all);
  write_text(runtime / "scripts/convert-krea2-lora.py", kConverter);
  json::Object bank_facts;
  bank_facts.push_back("bank", bank.string());
  bank_facts.push_back("sourceBytes", inspected->bytes);
  bank_facts.push_back("factors", std::move(factors));
  write_text(runtime / "scripts/bench-bank.json", json::to_compact(json::Value(std::move(bank_facts))));

  const fs::path state = scratch / "state";
  auto staging = app::conversion::lora_conversion_staging_dir(state);
  if (!staging) die(staging.error().message);
  app::conversion::ConverterSite site;
  site.runtime_folder = [runtime] { return std::optional(runtime); };
  site.settings.paths.data_root = scratch.path();
  site.settings.paths.state_root = state;
  site.settings.port = 7866;
  site.settings.inherited = platform::Environment();
  site.settings.inherited.set("PATH", "/usr/bin:/bin");
  site.state_folder = state;
  app::conversion::ConversionJob job;
  job.request = {"", {"krea2-turbo-512"}, "ember-fire", "1.0.0", "Ember Fire", {"ember"}, true};
  for (std::string_view id : formats::kKrea2Roster) job.contracts.push_back(test::accepted_contract(id));
  job.grant = grant;
  job.destination = scratch / "out/ember.qorlora";
  job.staging_folder = *staging;

  const fs::path archive = scratch / "reference.zip";
  auto clear_outputs = [&] {
    fs::remove(job.destination);
    fs::remove(archive);
  };
  auto convert = [&] {
    std::chrono::steady_clock::time_point exited{};
    auto result = app::conversion::convert_lora_source_worker(job, site, [&](const app::conversion::ConversionProgress& p) {
      if (p.stage == "convert-factors" && p.total != 0 && p.completed == p.total) exited = std::chrono::steady_clock::now();
    });
    const auto done = std::chrono::steady_clock::now();
    if (!result) die(result.error().message);
    return std::chrono::duration<double>(done - exited).count();
  };
  auto hash_and_zip = [&](std::string_view hasher) {
    return hash_all(bank, hasher, 2 * records.size()) + " && cd " + quoted(bank) + " && zip -0 -q -X -r " +
           quoted(archive) + " .";
  };
  const std::string reference = hash_and_zip("openssl dgst -sha256");
  const std::string lenient = hash_and_zip("sha256sum");

  const int n = rounds();
  clear_outputs();
  (void)convert();
  clear_outputs();
  shell(reference);
  double ours = 1e30, theirs = 1e30, user = 1e30;
  for (int i = 0; i < n; ++i) {
    clear_outputs();
    ours = std::min(ours, convert());
    clear_outputs();
    auto t0 = std::chrono::steady_clock::now();
    shell(reference);
    theirs = std::min(theirs, seconds_since(t0));
    clear_outputs();
    t0 = std::chrono::steady_clock::now();
    shell(lenient);
    user = std::min(user, seconds_since(t0));
  }
  const bool met = report("pipeline", {"Krea 2, 512 files", 2 * records.size(), total / (2 * records.size())}, ours,
                          "openssl dgst -sha256 + zip -0", theirs, 2.0, "sha256sum + zip -0", user);
  return met ? 0 : 2;
}
