#pragma once
// What sha256sum prints for one entry of a zip file, extracted by Python's zip reader: a reference
// for a package's identity that owes nothing to our own zip reader.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace qor::test {

inline std::string sha256sum_of_zip_entry(const std::filesystem::path& archive, std::string_view entry) {
  const std::string cmd = "python3 -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1])"
                          ".read(sys.argv[2]))' '" +
                          archive.string() + "' '" + std::string(entry) + "' | sha256sum";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return "";
  char buf[128] = {};
  std::string out = std::fgets(buf, sizeof buf, pipe) ? std::string(buf) : "";
  ::pclose(pipe);
  return out.substr(0, out.find(' '));
}

}  // namespace qor::test
