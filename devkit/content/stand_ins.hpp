#pragma once
// The development stand-ins of the bundled runtimes: for each runtime of the bundled set, a
// manifest that matches its row of the runtime manager's allowlist and a small payload whose
// health probe passes on a Linux build machine. No real ML runtime is inside: the Python runtimes
// run the machine's Python with stub modules, the media runtime a script that prints the
// self-test report.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "formats/runtime/runtime_manifest.hpp"

namespace qor::devkit {

struct BundledRuntime {
  std::string_view runtime_id;
  std::string_view runtime_version;
};

// The bundled set, in the order of its descriptor (also the baseline's activation order).
inline constexpr BundledRuntime kBundledRuntimes[] = {
    {"qor-service-windows-arm64", "1.0.0"},     {"qor-qnn247-windows-arm64", "1.0.0"},
    {"qor-qnn248-windows-arm64", "1.0.1"},      {"qor-qnn249-windows-arm64", "1.0.4"},
    {"qor-torch-media-windows-arm64", "1.0.5"}, {"qor-mediafoundation-windows-arm64", "1.0.0"},
};

inline constexpr std::string_view kBaselineFileName = "qor-windows-arm64-baseline-10.qorbaseline";

// One file of the stand-in engine, by its path below devkit/engine ("app.py", "standin/server.py").
struct EngineFile {
  std::string path;
  std::string content;
};

// What the stand-ins are made of, read from the source tree (the launcher as configured for this
// machine's Python).
struct StandInSources {
  std::string python_launcher;     // becomes the entry point of every Python runtime
  std::string python_bootstrap;    // beside it, as "devkit-bootstrap.py"
  std::string video_encoder;       // the media runtime's entry point
  std::vector<EngineFile> engine;  // the stand-in engine, carried by the service runtime
};

struct PayloadFile {
  std::string path;  // begins with "payload/"
  std::string content;
  bool executable = false;
};

// An unsigned manifest (every field but publisherKeyId) and its payload in manifest order.
struct StandInRuntime {
  formats::RuntimeManifest manifest;
  std::vector<PayloadFile> files;
};

// Where the service runtime carries the engine's files, and the one the engine launch looks for.
inline constexpr std::string_view kEngineFolder = "payload/target/qorvane/";
inline constexpr std::string_view kEngineAppPath = "payload/target/qorvane/app.py";
// Numbered filler files every runtime carries, so that the system volume holds the thousand file
// names and more that its manifest requires.
inline constexpr unsigned kFillerFiles = 150;

// The stand-in of one runtime of the allowlist; a runtime whose probe has no stand-in is refused.
Result<StandInRuntime> make_stand_in(const BundledRuntime& runtime, const StandInSources& sources);

// The bytes of a file that carries a Windows version resource whose fixed file version reads
// "a.b.c.d", the only part of QnnHtp.dll that the stack report reads.
Result<std::string> version_resource_file(std::string_view dotted_version);

}  // namespace qor::devkit
