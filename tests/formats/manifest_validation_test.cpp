/*
 * Checks which message a runtime manifest gets for the first rule it breaks, and which payload
 * paths are accepted. In the first test a table row edits a fresh golden manifest, validate() runs
 * on the result, and the error text is compared whole. The second test calls validate_runtime_path
 * directly with lists of good and bad paths, grouped by the message they should give. The rows
 * share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "formats/manifest_fixture.hpp"
#include "formats/runtime/runtime_manifest.hpp"

namespace {

using qor::formats::Capability;
using qor::formats::FileRecord;
using qor::formats::RuntimeManifest;
using qor::formats::validate_runtime_path;

// The message is compared in full, so a row that breaks several rules also records which of them
// is reported first.
struct RuleCase {
  const char* name;
  std::function<void(RuntimeManifest&)> change;
  std::string message;  // empty: still valid
};

// Counts "payload" as the first component: 3 gives payload/a/a, and 1 gives payload alone.
std::string deep_path(int components) {
  std::string p = "payload";
  for (int i = 1; i < components; ++i) p += "/a";
  return p;
}

TEST(ManifestValidation, GivesTheFirstBrokenRuleItsMessage) {
  // Many rows sit on both sides of a limit: a major version of 18446744073709551615 passes and one
  // more fails, as it no longer fits 64 bits. Others fix the order of checks: "format hides the
  // rest" also empties the ID and the files yet gets the format message, and 33 invalid families
  // get the count message. The two rows that resize files[0] set installed_bytes too, so the total
  // still agrees. In the URL row with \x01 the literal is split because b is a hex digit and would
  // otherwise join the escape.
  const RuleCase cases[] = {
      {"golden", [](auto&) {}, ""},
      {"format case", [](auto& m) { m.format = "Qorruntime"; }, "unsupported runtime format Qorruntime"},
      {"format blank", [](auto& m) { m.format = "qorruntime "; }, "unsupported runtime format qorruntime "},
      {"format hides the rest",
       [](auto& m) { m.format = "x"; m.runtime_id = ""; m.files.clear(); }, "unsupported runtime format x"},
      {"version 2", [](auto& m) { m.format_version = 2; }, "unsupported runtime format version 2"},
      {"id 129", [](auto& m) { m.runtime_id = std::string(129, 'a'); },
       "invalid runtime ID: " + std::string(129, 'a')},
      {"id empty", [](auto& m) { m.runtime_id = ""; }, "invalid runtime ID: "},
      {"id upper", [](auto& m) { m.runtime_id = "Core"; }, "invalid runtime ID: Core"},
      {"id blank", [](auto& m) { m.runtime_id = "a b"; }, "invalid runtime ID: a b"},
      {"id dots only", [](auto& m) { m.runtime_id = "._-"; }, ""},
      {"semver 1.0", [](auto& m) { m.runtime_version = "1.0"; }, "invalid semantic runtime version: 1.0"},
      {"semver leading zero", [](auto& m) { m.runtime_version = "01.0.0"; },
       "invalid semantic runtime version: 01.0.0"},
      {"semver v", [](auto& m) { m.runtime_version = "v1.0.0"; }, "invalid semantic runtime version: v1.0.0"},
      {"semver pre+build", [](auto& m) { m.runtime_version = "1.0.0-rc.1+build.5"; }, ""},
      {"semver pre leading zero", [](auto& m) { m.runtime_version = "1.0.0-01"; },
       "invalid semantic runtime version: 1.0.0-01"},
      {"semver build leading zero", [](auto& m) { m.runtime_version = "1.0.0+01"; }, ""},
      {"semver u64 max", [](auto& m) { m.runtime_version = "18446744073709551615.0.0"; }, ""},
      {"semver past u64", [](auto& m) { m.runtime_version = "18446744073709551616.0.0"; },
       "invalid semantic runtime version: 18446744073709551616.0.0"},
      {"os", [](auto& m) { m.target.os = "Windows"; }, "invalid target OS: Windows"},
      {"cpu", [](auto& m) { m.target.cpu = ""; }, "invalid target CPU: "},
      {"accelerator", [](auto& m) { m.target.accelerator = "q q"; }, "invalid target accelerator: q q"},
      {"abi", [](auto& m) { m.python_abi = "CP312"; }, "invalid Python ABI: CP312"},
      {"key id", [](auto& m) { m.publisher_key_id = std::string(64, 'C'); }, "invalid publisher key ID"},
      {"33 families before checks",
       [](auto& m) { m.target.device_families.assign(33, "BAD"); },
       "target must declare between 1 and 32 device families"},
      {"family invalid", [](auto& m) { m.target.device_families = {"X"}; }, "invalid device family: X"},
      {"family duplicate out of order", [](auto& m) { m.target.device_families = {"b", "a", "b"}; },
       "duplicate device family: b"},
      {"no provides", [](auto& m) { m.provides.clear(); }, "provided capability count must be between 1 and 128"},
      {"cap version 65", [](auto& m) { m.provides = {{"x", std::string(65, '1')}}; },
       "invalid capability version: " + std::string(65, '1')},
      {"cap version @", [](auto& m) { m.provides = {{"x", "1@2"}}; }, "invalid capability version: 1@2"},
      {"cap version chars", [](auto& m) { m.provides = {{"x", "A+b-1.2_Z"}}; }, ""},
      {"cap duplicate", [](auto& m) { m.provides = {{"x", "1"}, {"x", "1"}}; },
       "duplicate provided capability: x@1"},
      {"dep duplicate", [](auto& m) { m.dependencies = {{"y", "1"}, {"y", "1"}}; },
       "duplicate dependency capability: y@1"},
      {"provided and required", [](auto& m) { m.provides = {{"x", "1"}}; m.dependencies = {{"x", "1"}}; },
       "capability cannot be both provided and required: x@1"},
      {"provided 2 required 1", [](auto& m) { m.provides = {{"x", "2"}}; m.dependencies = {{"x", "1"}}; },
       ""},
      {"no files", [](auto& m) { m.files.clear(); }, "runtime file count must be between 1 and 100000"},
      {"installed 0", [](auto& m) { m.installed_bytes = 0; },
       "installed byte count must be between 1 and 8589934592"},
      {"case duplicate path",
       [](auto& m) { m.files.insert(m.files.begin() + 1, FileRecord{"payload/license.TXT", 0, std::string(64, 'a'), false}); },
       "duplicate runtime path payload/license.TXT"},
      {"file too big",
       [](auto& m) { m.files[0].size = 2147483649ULL; m.installed_bytes = 2147483649ULL + 7; },
       "runtime file exceeds size limit: payload/LICENSE.txt"},
      {"file 2 GiB", [](auto& m) { m.files[0].size = 2147483648ULL; m.installed_bytes = 2147483648ULL + 7; },
       ""},
      {"sum past 8 GiB",
       [](auto& m) {
         // Four files of 2147483648 bytes add up to exactly 8589934592, the limit, and the fifth,
         // e, adds the one byte that passes it.
         m.files.clear();
         // Going through std::string leaves out the literal's terminating null, which a loop over
         // the array itself would visit as a sixth character.
         for (char c : std::string("abcde"))
           m.files.push_back({std::string("payload/") + c, c == 'e' ? 1 : 2147483648ULL, std::string(64, 'a'), true});
         // Keeps the golden entry point bound to a recorded file; at size 0 it leaves the sum
         // alone.
         m.files.push_back({"payload/python/python.exe", 0, std::string(64, 'a'), true});
         m.licenses[0].file = "payload/a";
         // The declared total is the highest value its own range check allows, so the refusal has
         // to come from the sum of the files, 8589934593.
         m.installed_bytes = 8589934592ULL;
       },
       "runtime files exceed installed size limit 8589934592"},
      {"bad sha", [](auto& m) { m.files[0].sha256 = std::string(63, 'a'); }, "invalid file SHA-256"},
      {"installed mismatch", [](auto& m) { m.installed_bytes = 13; },
       "installed byte count mismatch: manifest=13, files=12"},
      {"no entry points", [](auto& m) { m.entry_points.clear(); }, "entry-point count must be between 1 and 128"},
      {"entry id", [](auto& m) { m.entry_points[0].id = "P"; }, "invalid entry-point ID: P"},
      {"entry env", [](auto& m) { m.entry_points[0].environment = "E"; }, "invalid entry-point environment: E"},
      {"entry kind", [](auto& m) { m.entry_points[0].kind = "Python"; }, "unsupported entry-point kind: Python"},
      {"entry unbound", [](auto& m) { m.entry_points[0].path = "payload/nope"; },
       "entry point is not bound to a recorded file: payload/nope"},
      {"entry bound ignoring case", [](auto& m) { m.entry_points[0].path = "payload/PYTHON/python.exe"; },
       ""},
      {"native not executable", [](auto& m) { m.entry_points[0].kind = "native"; m.entry_points[0].path = "payload/LICENSE.txt"; },
       "native entry point is not marked executable: payload/LICENSE.txt"},
      {"python not executable", [](auto& m) { m.entry_points[0].path = "payload/LICENSE.txt"; }, ""},
      {"entry duplicate", [](auto& m) { m.entry_points.push_back(m.entry_points[0]); },
       "duplicate entry-point ID: python"},
      {"no licenses", [](auto& m) { m.licenses.clear(); }, "license count must be between 1 and 4096"},
      {"component blank", [](auto& m) { m.licenses[0].component = " Python"; }, "invalid license component"},
      {"component nbsp end", [](auto& m) { m.licenses[0].component = "Python\u00a0"; }, "invalid license component"},
      {"name control", [](auto& m) { m.licenses[0].name = "a\u0085b"; }, "invalid license name"},
      {"url bare", [](auto& m) { m.licenses[0].source_url = "https://"; },
       "license source URL must be a bounded HTTPS URL"},
      {"url caps", [](auto& m) { m.licenses[0].source_url = "HTTPS://x"; },
       "license source URL must be a bounded HTTPS URL"},
      {"url blank", [](auto& m) { m.licenses[0].source_url = "https://a b"; },
       "license source URL must be a bounded HTTPS URL"},
      {"url nbsp", [](auto& m) { m.licenses[0].source_url = "https://a\u00a0b"; },
       "license source URL must be a bounded HTTPS URL"},
      {"url control ok", [](auto& m) { m.licenses[0].source_url = "https://a\x01" "b"; }, ""},
      {"url blank beside invalid UTF-8", [](auto& m) { m.licenses[0].source_url = "https://a b\xff"; },
       "license source URL must be a bounded HTTPS URL"},
      {"license unbound", [](auto& m) { m.licenses[0].file = "payload/x"; },
       "license is not bound to a recorded file: payload/x"},
      {"license duplicate", [](auto& m) { m.licenses.push_back(m.licenses[0]); m.licenses[1].component = "PYTHON"; },
       "duplicate license component: PYTHON"},
      {"files by exact not lower",
       [](auto& m) {
         // In plain byte order B (0x42) comes before a (0x61), yet this list is refused: the
         // expected order ignores letter case, which puts payload/a before payload/B. The sizes
         // are still 5 and 7, so the golden installed_bytes of 12 holds.
         m.files = {{"payload/B", 5, std::string(64, 'a'), false}, {"payload/a", 7, std::string(64, 'b'), true}};
         // The golden paths are no longer recorded, so the entry point and the license move to a
         // file that is; otherwise the manifest would break the binding rules too.
         m.entry_points[0].path = "payload/a";
         m.licenses[0].file = "payload/a";
       },
       "file inventory must be in canonical ascending order"},
      {"provides prefix first", [](auto& m) { m.provides = {{"a", "1"}, {"a-b", "1"}}; }, ""},
      {"provides reversed", [](auto& m) { m.provides = {{"a-b", "1"}, {"a", "1"}}; },
       "provided capabilities must be in canonical ascending order"},
      {"families reversed", [](auto& m) { m.target.device_families = {"b", "a"}; },
       "device families must be in canonical ascending order"},
      // Components compare as bytes once ASCII letters are lowercased: "\xc3" sorts after "z".
      {"licenses beyond ASCII ascending",
       [](auto& m) {
         m.licenses.push_back(m.licenses[0]);
         m.licenses[0].component = "Zlib";
         // The first byte, 0xC3, has to count as unsigned: as a signed char it would be negative
         // and sort before z.
         m.licenses[1].component = "\xc3\xa9tude";
       },
       ""},
      {"licenses beyond ASCII reversed",
       [](auto& m) {
         m.licenses.push_back(m.licenses[0]);
         m.licenses[0].component = "\xc3\xa9tude";
         m.licenses[1].component = "zlib";
       },
       "licenses must be in canonical ascending order"},
      {"files differing only in case of a later letter",
       [](auto& m) {
         // Both paths become payload/ab in lower case. They stand in plain byte order, B before b,
         // and the message names the second, the one that repeats an earlier path.
         m.files = {{"payload/aB", 5, std::string(64, 'a'), false}, {"payload/ab", 7, std::string(64, 'b'), true}};
         m.entry_points[0].path = "payload/ab";
         m.licenses[0].file = "payload/ab";
       },
       "duplicate runtime path payload/ab"},
  };
  for (const auto& c : cases) {
    // A new manifest for every row, so that no edit carries over into the next.
    RuntimeManifest m = qor::test::golden_manifest();
    c.change(m);
    auto r = m.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message);
    } else {
      // Has to stop here on an unexpected success, since the next line reads the error. That ends
      // the whole test, so later rows are not run.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
  }
}

TEST(ManifestValidation, AcceptsOnlyPortablePathsBelowPayload) {
  // Several are near misses of the reserved device names: com0, lpt10, comA and nu.l look like
  // them but are ordinary names. A leading dot, an inner blank and the byte 0x7F are accepted as
  // well.
  const char* ok[] = {"payload/a.txt", "payload/a b.txt", "payload/.hidden", "payload/com0",
                      "payload/console", "payload/lpt10", "payload/a\x7f", "payload/co", "payload/nu.l",
                      "payload/auxiliary", "payload/comA"};
  for (const char* p : ok) EXPECT_TRUE(validate_runtime_path(p)) << p;
  EXPECT_TRUE(validate_runtime_path(deep_path(32)));

  // The prefix is matched with its letter case and includes the slash, so payload alone counts as
  // outside.
  const char* outside[] = {"Payload/a.txt", "data/a.txt", "payload"};
  for (const char* p : outside)
    EXPECT_EQ(validate_runtime_path(p).error().message, std::string("runtime file is outside payload/: ") + p);

  // Device names are recognised whatever their letter case, in an inner component too, and by the
  // part before the first dot, as Com3.dll, prn/a and Aux.tar.gz show. An empty component is
  // refused wherever it stands: a leading, doubled or trailing slash makes one. A blank at either
  // end of a component and a dot at its end are refused as well.
  const std::string unsafe[] = {"", "payload/", "payload//a", "payload/./a", "payload/a/..", "payload/a.",
                                "payload/a ", "payload/ a", "/payload/a", "payload\\a", "payload/a:b",
                                "payload/CON", "payload/con.txt", "payload/Com3.dll", "payload/LPT9",
                                "payload/nul", "payload/Aux.tar.gz", "payload/prn/a", "payload/a*b",
                                "payload/a<b", "payload/a>b", "payload/a?b",
                                "payload/\xc3\xa9", "payload/a\x1f", "payload/a\"b", "payload/a|b",
                                "payload/" + std::string(173, 'a')};
  for (const auto& p : unsafe)
    EXPECT_EQ(validate_runtime_path(p).error().message, "unsafe runtime path " + p) << p;
  // The 8 bytes of payload/ and 172 more make 180, the longest path accepted; the list above ends
  // with one of 181.
  EXPECT_TRUE(validate_runtime_path("payload/" + std::string(172, 'a')));

  // Only 71 bytes long (7 + 32 * 2), so it is the depth that refuses it and not the length.
  auto deep = deep_path(33);
  EXPECT_EQ(validate_runtime_path(deep).error().message, "runtime path is too deeply nested: " + deep);
  // Component checks come before the prefix check.
  EXPECT_EQ(validate_runtime_path("data/CON").error().message, "unsafe runtime path data/CON");
}

}  // namespace
