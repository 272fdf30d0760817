// qor-lora-devkit: makes LoRA packages for development and tests (never shipped).
//
//   qor-lora-devkit key KEYFILE                                    a new signing key; prints its id
//   qor-lora-devkit pack SOURCE PACKDEF LICENCE KEYFILE DEST       prints the manifestSha256
//   qor-lora-devkit inspect-package PACKAGE [KEYID...]             one JSON line
//   qor-lora-devkit sample FAMILY DIR                              a source to pack, see sample.hpp
//   qor-lora-devkit verify-installed DIR                           one JSON line
//   qor-lora-devkit source FAMILY OUT [--metadata KEY=VALUE]...    a .safetensors candidate of
//                                                                  the family (sparse data)
//   qor-lora-devkit inspect PATH                                   a source's inspection, one
//                                                                  JSON line
//   qor-lora-devkit layouts [FILE]                                 one JSON line: each family's
//                                                                  factor records, in index order
//                                                                  (into FILE when given)
//
// A failure prints its message alone to standard error and exits with 1.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.hpp"
#include "formats/lora/lora_installed.hpp"
#include "formats/lora/lora_package.hpp"
#include "formats/lora/lora_writer.hpp"
#include "formats/conversion/lora_safetensors.hpp"
#include "formats/model/model_archive.hpp"
#include "formats/keys/signing_key.hpp"
#include "platform/files/text_file.hpp"
#include "lora/layouts.hpp"
#include "lora/safetensors_writer.hpp"
#include "lora/sample.hpp"

namespace {

using namespace qor;

constexpr std::string_view kUsage =
    "usage: qor-lora-devkit key KEYFILE\n"
    "       qor-lora-devkit pack SOURCE PACKDEF LICENCE KEYFILE DEST\n"
    "       qor-lora-devkit inspect-package PACKAGE [KEYID...]\n"
    "       qor-lora-devkit sample FAMILY DIR\n"
    "       qor-lora-devkit verify-installed DIR\n"
    "       qor-lora-devkit source FAMILY OUT [--metadata KEY=VALUE]...\n"
    "       qor-lora-devkit inspect PATH\n"
    "       qor-lora-devkit layouts [FILE]";

// Takes the length from the view because a string_view need not end in a NUL. The return value is
// the exit code, so a caller can report and leave in one statement.
int failed(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

// Output to a file or pipe is buffered, so the flush is what brings a write error, such as a full
// disk, to light while the exit code can still report it.
int print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  return std::fflush(stdout) == 0 ? 0 : failed("could not write the result");
}

// Every key id has to parse before the package is opened, so one malformed id fails the whole
// command. With no ids the trusted set stays empty. Whether the publisher is trusted is reported
// as a field of the result and does not change the exit code here.
int inspect(const std::string& package, const std::vector<std::string>& key_ids) {
  formats::TrustedPublisherSet trusted;
  for (const std::string& text : key_ids) {
    auto id = formats::parse_hex_key(text);
    if (!id) return failed(id.error().message);
    trusted.insert(std::move(id).value());
  }
  auto inspected = formats::inspect_lora_package(package, trusted);
  if (!inspected) return failed(inspected.error().message);
  json::Writer w;
  w.begin_object()
      .key("loraId").string(inspected->manifest.lora_id)
      .key("manifestSha256").string(formats::lora_sha256_hex(*inspected))
      .key("publisherKeyId").string(inspected->manifest.publisher_key_id)
      .key("publisherTrusted").boolean(inspected->publisher_trusted)
      .end_object();
  return print(w.text());
}

// The inspection has to succeed before the manifest digest is asked for, and both have to succeed
// before any JSON is printed, so standard output gets either one complete line or nothing.
int verify_installed(const std::string& directory) {
  auto inspected = formats::inspect_installed_lora(directory);
  if (!inspected) return failed(inspected.error().message);
  auto manifest_sha256 = formats::installed_lora_manifest_sha256(directory);
  if (!manifest_sha256) return failed(manifest_sha256.error().message);
  json::Writer w;
  w.begin_object().key("loraId").string(inspected->manifest.lora_id);
  w.key("manifestSha256").string(*manifest_sha256);
  // The key is already written at this point, so each branch has to write exactly one value. The
  // null keeps the member present when no package file name is known.
  w.key("packageFileName");
  if (inspected->package_file_name) {
    w.string(*inspected->package_file_name);
  } else {
    w.null();
  }
  w.end_object();
  return print(w.text());
}

// args still begins with the command word: args[1] is the family, args[2] the output path, and
// flag and value pairs follow from args[3]. main lets only an odd count of at least 3 through,
// which keeps every index below in range.
int source(const std::vector<std::string>& args) {
  auto header = devkit::family_source_header(args[1]);
  if (!header) return failed(header.error().message);
  // i stands on the value of a pair and i - 1 on its flag. For "source F OUT --metadata a=b" the
  // size is 5, so the loop runs once with i = 4; with no pairs the size is 3 and it does not run.
  for (std::size_t i = 4; i < args.size(); i += 2) {
    const std::size_t equals = args[i].find('=');
    if (args[i - 1] != "--metadata" || equals == std::string::npos) return failed(kUsage);
    // Only the first equals sign splits the pair, so "a=b=c" gives the key "a" and the value
    // "b=c". All pairs are read before the output is written, so a malformed one ends in the usage
    // message with no file made.
    header->metadata(args[i].substr(0, equals), args[i].substr(equals + 1));
  }
  auto written = devkit::write_safetensors(args[2], *header);
  return written ? 0 : failed(written.error().message);
}

int inspect_source(const std::string& path) {
  auto inspected = formats::inspect_safetensors_lora(path);
  if (!inspected) return failed(inspected.error().message);
  return print(json::to_compact(inspected->to_json_value(), json::KeyOrder::sorted));
}

// print adds the line end on standard output, so the file form has to add its own for both to hold
// the same text.
int layouts(const std::vector<std::string>& args) {
  if (args.size() == 1) return print(devkit::factor_layouts_json());
  auto written = platform::write_text_file(args[1], devkit::factor_layouts_json() + "\n");
  return written ? 0 : failed(written.error().message);
}

}  // namespace

// Each command is matched together with its argument count, the command word included. A known
// command with a wrong count therefore matches no branch and ends at the usage message, just like
// an unknown command or none at all.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "" : args[0];
  if (command == "key" && args.size() == 2) {
    auto id = formats::create_local_signing_key(args[1]);
    return id ? print(*id) : failed(id.error().message);
  }
  if (command == "pack" && args.size() == 6) {
    auto manifest = formats::pack_lora_package(args[1], args[2], args[3], args[4], args[5]);
    if (!manifest) return failed(manifest.error().message);
    // The digest is computed from the manifest value that packing returned, encoded again here,
    // and not from bytes read back out of the package.
    return print(formats::sha256_hex(formats::lora_bundle::encode_lora_manifest(*manifest)));
  }
  if (command == "inspect-package" && args.size() >= 2) {
    // The size check makes begin() + 2 valid; with exactly two arguments it equals end() and the
    // list of key ids is empty.
    return inspect(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (command == "sample" && args.size() == 3) {
    auto made = devkit::write_lora_sample(args[1], args[2]);
    return made ? 0 : failed(made.error().message);
  }
  if (command == "verify-installed" && args.size() == 2) return verify_installed(args[1]);
  // An odd count means command, family and output followed by whole pairs: 3, 5, 7 and so on. A
  // flag without its value makes the count even and leads to the usage message.
  if (command == "source" && args.size() >= 3 && args.size() % 2 == 1) return source(args);
  if (command == "inspect" && args.size() == 2) return inspect_source(args[1]);
  if (command == "layouts" && args.size() <= 2) return layouts(args);
  return failed(kUsage);
}
