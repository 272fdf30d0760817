#pragma once
// The built front end the asset table was generated from (the build writes it next to the table).
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace qor::app::ui::test {

// QOR_BINARY_DIR when set; otherwise found from this binary, which lives in <build>/tests.
inline std::filesystem::path dist_web() {
  const char* binary = std::getenv("QOR_BINARY_DIR");
  std::error_code ec;
  const std::filesystem::path build =
      binary && *binary ? std::filesystem::path(binary)
                        : std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
  return build / "src/app/ui/dist-web";
}

inline std::string built_file(const std::string& key) {
  const auto path = dist_web() / key.substr(1);
  if (!std::filesystem::is_regular_file(path)) {
    ADD_FAILURE() << "built front end file missing: " << path << " (run the tests through ctest)";
  }
  return qor::test::read_file(path);
}

}  // namespace qor::app::ui::test
