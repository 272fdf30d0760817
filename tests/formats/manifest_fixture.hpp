#pragma once
// A small valid runtime manifest that tests change one field at a time.
#include <string>

#include "formats/runtime_manifest.hpp"

namespace qor::test {

inline formats::RuntimeManifest golden_manifest() {
  formats::RuntimeManifest m;
  m.format = "qorruntime";
  m.format_version = 1;
  m.runtime_id = "qor-service-core";
  m.runtime_version = "1.2.3";
  m.target = {"windows", "arm64", "qualcomm-qnn", {"snapdragon-x2"}};
  m.python_abi = "cp312-win_arm64";
  m.provides = {{"qor-service", "1"}};
  m.dependencies = {};
  m.entry_points = {{"python", "python", "payload/python/python.exe", "torch-media-python"}};
  m.files = {
      {"payload/LICENSE.txt", 5, std::string(64, 'a'), false},
      {"payload/python/python.exe", 7, std::string(64, 'b'), true},
  };
  m.installed_bytes = 12;
  m.licenses = {{"Python", "PSF-2.0", "https://www.python.org/", "payload/LICENSE.txt"}};
  m.publisher_key_id = std::string(64, 'c');
  return m;
}

}  // namespace qor::test
