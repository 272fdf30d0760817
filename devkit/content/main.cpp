// qor-devkit-content: makes a development build's runtime content (see runtime_content.hpp).
// Run by the build; every option is required.
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "content/runtime_content.hpp"
#include "content/stand_ins.hpp"

namespace {

// The usage goes to fputs through data(), which needs a terminating null; the view has one because
// it covers a whole string literal.
constexpr std::string_view kUsage =
    "usage: qor-devkit-content --source-root DIR --python-launcher FILE --manager FILE --mke2fs FILE "
    "--keys DIR --output DIR\n";

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string, std::less<>> args;
  // Arguments are read as name and value pairs. A lone last word is left out of the map here and
  // caught below by the parity of argc. For a repeated option the last value wins.
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  qor::devkit::ContentOptions options;
  const std::pair<std::string_view, std::filesystem::path*> wanted[] = {
      {"--source-root", &options.source_root}, {"--python-launcher", &options.python_launcher},
      {"--manager", &options.manager},         {"--mke2fs", &options.mke2fs},
      {"--keys", &options.keys},               {"--output", &options.output},
  };
  for (const auto& [name, target] : wanted) {
    auto found = args.find(name);
    // With six options argc is 13: the program name and six pairs. An even argc means a name
    // without a value, and a map larger than the wanted list means an unknown option. Either one
    // refuses the whole command line.
    if (found == args.end() || argc % 2 != 1 || args.size() != std::size(wanted)) {
      std::fputs(kUsage.data(), stderr);
      return 2;
    }
    *target = std::filesystem::absolute(found->second);
  }

  // Exit status 1 means that the build of the content failed, while 2 is kept for a wrong command
  // line.
  auto built = qor::devkit::build_runtime_content(options);
  if (!built) {
    std::fprintf(stderr, "qor-devkit-content: %s\n", built.error().message.c_str());
    return 1;
  }
  if (built->key_created) {
    std::printf("Made a new development publisher key in %s%s%s\n", options.keys.c_str(),
                built->key_replaced_because.empty() ? "" : "; the old one was not reused: ",
                built->key_replaced_because.c_str());
  }
  std::printf("Development runtime content: %zu runtimes, %zu health checks passed, volume %s "
              "(%llu bytes, %llu files)\n",
              std::size(qor::devkit::kBundledRuntimes), built->health_checks, built->volume_id.c_str(),
              static_cast<unsigned long long>(built->image_bytes),
              static_cast<unsigned long long>(built->inventory.file_count));
  return 0;
}
