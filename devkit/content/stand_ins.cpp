#include "content/stand_ins.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>

#include "core/json_writer.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "manager/allowlist.hpp"

namespace qor::devkit {
namespace {

using manager::AllowlistEntry;

constexpr std::string_view kSitePackages = "Lib/site-packages";
constexpr std::string_view kLicensePath = "payload/LICENSE.txt";

std::string license_text(const BundledRuntime& runtime) {
  return "AI Qor Studio development stand-in of " + std::string(runtime.runtime_id) + " " +
         std::string(runtime.runtime_version) +
         ".\n\nMade by the AI Qor Studio build for development and tests. It holds no third-party "
         "code: its Python\nmodules are empty stubs and its programs hand over to the build "
         "machine's own tools.\n";
}

// "payload/python/python.exe" -> "payload/python/"
std::string folder_of(std::string_view path) { return std::string(path.substr(0, path.rfind('/') + 1)); }

// The module's only content is its docstring, which is enough for an import to succeed.
std::string stub_module(std::string_view dotted) {
  return "\"\"\"Development stand-in for the " + std::string(dotted) +
         " module: it imports, and does nothing else.\"\"\"\n";
}

// Every listed module as a package of its own (its parents included), below site-packages.
void add_stub_modules(std::span<const std::string_view> modules, const std::string& site_packages,
                      std::vector<PayloadFile>& files) {
  // The set removes duplicates: a parent shared by several modules, or listed itself as well,
  // would otherwise put the same path into the payload twice.
  std::set<std::string> packages;
  for (std::string_view module : modules) {
    // Each dot ends one parent package, so "a.b.c" adds "a" and "a.b" here and the full name after
    // the loop.
    for (std::size_t dot = module.find('.'); dot != std::string_view::npos; dot = module.find('.', dot + 1)) {
      packages.insert(std::string(module.substr(0, dot)));
    }
    packages.insert(std::string(module));
  }
  for (const std::string& dotted : packages) {
    // The dotted name becomes a folder path: "a.b" gives "a/b/__init__.py" below site-packages.
    std::string folder = dotted;
    std::replace(folder.begin(), folder.end(), '.', '/');
    files.push_back({site_packages + folder + "/__init__.py", stub_module(dotted), false});
  }
}

// These are the headers that Python's package metadata lookup reads to find a distribution's name
// and version.
std::string distribution_metadata(std::string_view name, std::string_view version) {
  return "Metadata-Version: 2.1\nName: " + std::string(name) + "\nVersion: " + std::string(version) +
         "\nSummary: Development stand-in of the " + std::string(name) + " distribution\n";
}

// The interpreter version and machine that the bootstrap presents, as the stack contract names them.
std::string presentation_json(const manager::StackHealthContract& contract) {
  json::Writer w(json::Style::pretty);
  w.begin_object().key("python").string(contract.python).key("machine").string(contract.machine).end_object();
  return std::move(w).take() + "\n";
}

// What the stack report reads beyond the modules: the declared interpreter, the onnxruntime and
// onnxruntime-qnn distributions and the QnnHtp.dll beside the onnxruntime_qnn package.
Status add_stack_report_files(const manager::probe::StackReport& stack, const std::string& python_folder,
                              const std::string& site_packages, std::vector<PayloadFile>& files) {
  const manager::StackHealthContract& contract = stack.contract;
  files.push_back({python_folder + "devkit-python.json", presentation_json(contract), false});
  files.push_back({site_packages + "onnxruntime-" + std::string(contract.onnxruntime) + ".dist-info/METADATA",
                   distribution_metadata("onnxruntime", contract.onnxruntime), false});
  // The folder spells the name with an underscore, as dist-info folders do, while the Name header
  // inside keeps the hyphen.
  files.push_back({site_packages + "onnxruntime_qnn-" + std::string(contract.onnxruntime_qnn) + ".dist-info/METADATA",
                   distribution_metadata("onnxruntime-qnn", contract.onnxruntime_qnn), false});
  QOR_TRY(std::string dll, version_resource_file(contract.qnn_htp_dll));
  files.push_back({site_packages + "onnxruntime_qnn/QnnHtp.dll", std::move(dll), false});
  return {};
}

// The payload that makes the entry's probe pass, by probe kind.
Status add_probe_payload(const AllowlistEntry& entry, const StandInSources& sources, std::vector<PayloadFile>& files) {
  const std::string entry_path(entry.entry_point.path);
  // A self-test runtime needs no Python tree. The script alone is its entry point, so it must be
  // marked executable.
  if (std::holds_alternative<manager::probe::SelfTest>(entry.probe)) {
    files.push_back({entry_path, sources.video_encoder, true});
    return {};
  }
  if (std::holds_alternative<manager::probe::Version>(entry.probe)) {
    return fail("there is no development stand-in for " + std::string(entry.runtime_id));
  }
  // Past this point the probe is a stack report or a list of modules to import. std::get throws
  // for any other kind, so a new probe kind needs a branch of its own above.
  const auto* stack = std::get_if<manager::probe::StackReport>(&entry.probe);
  std::span<const std::string_view> modules =
      stack ? stack->modules : std::get<manager::probe::ImportModules>(entry.probe).modules;
  const std::string python_folder = folder_of(entry_path);
  // For an entry point "payload/python/python.exe" this gives "payload/python/Lib/site-packages/".
  // The launcher takes the entry point's path and the bootstrap goes beside it.
  const std::string site_packages = python_folder + std::string(kSitePackages) + "/";
  files.push_back({entry_path, sources.python_launcher, true});
  files.push_back({python_folder + "devkit-bootstrap.py", sources.python_bootstrap, false});
  add_stub_modules(modules, site_packages, files);
  if (stack) QOR_CHECK(add_stack_report_files(*stack, python_folder, site_packages, files));
  return {};
}

// The same in every runtime, as much of a real runtime set is: the store keeps one object for
// all of them, and each deployment a name of its own.
void add_filler(std::vector<PayloadFile>& files) {
  // Numbers are padded to three digits: "7" gets two zeros and becomes "007", while "150" gets
  // none. The min keeps the unsigned subtraction from wrapping if a number ever had more than
  // three digits.
  for (unsigned i = 1; i <= kFillerFiles; ++i) {
    std::string number = std::to_string(i);
    number.insert(0, 3 - std::min<std::size_t>(3, number.size()), '0');
    files.push_back({"payload/devkit-filler/" + number + ".txt",
                     "Filler file " + number + " of the development runtimes.\n", false});
  }
}

std::vector<formats::Capability> capabilities(std::span<const manager::AllowedCapability> list) {
  std::vector<formats::Capability> out;
  for (const auto& c : list) out.push_back({std::string(c.id), std::string(c.version)});
  return out;
}

// The manifest of the allowlist row, with the payload as its inventory.
formats::RuntimeManifest manifest_for(const BundledRuntime& runtime, const AllowlistEntry& entry,
                                      const std::vector<PayloadFile>& files) {
  formats::RuntimeManifest m;
  m.format = "qorruntime";
  m.format_version = 1;
  m.runtime_id = std::string(runtime.runtime_id);
  m.runtime_version = std::string(runtime.runtime_version);
  m.target = {std::string(manager::kAllowedOs), std::string(manager::kAllowedCpu), std::string(entry.accelerator),
              {std::string(manager::kAllowedDeviceFamily)}};
  m.python_abi = std::string(entry.python_abi);
  m.provides = capabilities(entry.provides);
  m.dependencies = capabilities(entry.dependencies);
  const manager::AllowedEntryPoint& e = entry.entry_point;
  m.entry_points = {{std::string(e.id), std::string(e.kind), std::string(e.path), std::string(e.environment)}};
  // The inventory keeps the order of the files, and installed_bytes is the sum of their sizes.
  // Both are taken from the content as it is now, so the list must already be complete and sorted.
  for (const PayloadFile& file : files) {
    m.files.push_back({file.path, file.content.size(), digest_to_hex(sha256_bytes(file.content)), file.executable});
    m.installed_bytes += file.content.size();
  }
  // A stand-in has no upstream source to link to: the reserved ".invalid" name says so.
  m.licenses = {{"AI Qor Studio development stand-in", "LicenseRef-AIQorStudio-Development",
                 "https://aiqorstudio.invalid/devkit/runtimes", std::string(kLicensePath)}};
  return m;
}

// Writes the low byte first: 92 becomes 5C 00. There is no bounds check, so the caller must have
// sized the string to hold both bytes.
void put_le16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}

void put_le32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

Result<std::string> version_resource_file(std::string_view dotted_version) {
  // Each part must be a plain decimal number of at most 65535, because two of them share one
  // 32-bit word later. "1.2.3" fails on the count after the loop, "1.2.3." on its empty last part
  // and "1.2x.3.4" because the number ends before the dot.
  std::uint32_t parts[4] = {};
  std::size_t count = 0;
  bool valid = true;
  for (std::string_view rest = dotted_version; valid;) {
    const std::size_t dot = std::min(rest.find('.'), rest.size());
    std::uint32_t part = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + dot, part);
    // count < 4 is part of the test, so a fifth part makes the input invalid before anything is
    // stored past the end of the array.
    valid = count < 4 && dot > 0 && ec == std::errc() && end == rest.data() + dot && part <= 0xFFFF;
    if (valid) parts[count++] = part;
    if (dot == rest.size()) break;
    rest.remove_prefix(dot + 1);
  }
  if (!valid || count != 4) return fail("not a four-part file version: " + std::string(dotted_version));
  // A DOS stub, then VS_VERSION_INFO: length, value length, type, the UTF-16 key, padding to a
  // four-byte boundary and the 52-byte VS_FIXEDFILEINFO.
  constexpr std::size_t kStub = 64, kHeader = 6, kKey = 32, kPad = 2, kFixed = 52;
  // The zero fill is relied on below: it supplies the type word (0, a binary value), the high
  // bytes of the UTF-16 key, its terminator and the padding.
  std::string out(kStub + kHeader + kKey + kPad + kFixed, '\0');
  out[0] = 'M';
  out[1] = 'Z';
  std::size_t at = kStub;
  put_le16(out, at, kHeader + kKey + kPad + kFixed);
  put_le16(out, at + 2, kFixed);
  const std::string_view key = "VS_VERSION_INFO";
  for (std::size_t i = 0; i < key.size(); ++i) out[at + kHeader + 2 * i] = key[i];
  at += kHeader + kKey + kPad;
  const std::uint32_t most = (parts[0] << 16) | parts[1], least = (parts[2] << 16) | parts[3];
  const std::uint32_t fixed[13] = {0xFEEF04BD, 0x00010000, most, least, most, least, 0x3F, 0, 0x00040004, 2, 0, 0, 0};
  for (std::size_t i = 0; i < 13; ++i) put_le32(out, at + 4 * i, fixed[i]);
  return out;
}

Result<StandInRuntime> make_stand_in(const BundledRuntime& runtime, const StandInSources& sources) {
  const AllowlistEntry* entry = manager::find_allowlist_entry(runtime.runtime_id, runtime.runtime_version);
  if (!entry) {
    return fail("runtime " + std::string(runtime.runtime_id) + "@" + std::string(runtime.runtime_version) +
                " is not on the runtime manager's allowlist");
  }
  std::vector<PayloadFile> files;
  files.push_back({std::string(kLicensePath), license_text(runtime), false});
  QOR_CHECK(add_probe_payload(*entry, sources, files));
  // Only the service runtime carries the engine. An engine file "standin/server.py" lands at
  // "payload/target/qorvane/standin/server.py".
  if (runtime.runtime_id == "qor-service-windows-arm64") {
    for (const EngineFile& file : sources.engine) {
      files.push_back({std::string(kEngineFolder) + file.path, file.content, false});
    }
  }
  add_filler(files);
  // The order ignores ASCII case: "payload/devkit-filler/001.txt" comes before
  // "payload/LICENSE.txt", although the capital L is the smaller byte.
  std::sort(files.begin(), files.end(), [](const PayloadFile& a, const PayloadFile& b) {
    return ascii_lowercase(a.path) < ascii_lowercase(b.path);
  });
  // Braced initializers are evaluated from left to right, so the manifest is made from the files
  // before they are moved into the result.
  StandInRuntime out{manifest_for(runtime, *entry, files), std::move(files)};
  return out;
}

}  // namespace qor::devkit
