/*
 * Loads persistent state from folders prepared in many conditions and compares both the result and
 * the folder's complete contents afterwards. Most tests describe a case as the files before, the
 * expected refusal and the files after; a shared runner plants them in a fresh folder, loads once
 * as version 0.20.7 and takes a snapshot. The contract texts are built as compact JSON on one
 * line, because the expected parse errors name exact columns. A refusal is expected to leave the
 * saved contract as it was, so the files after matter as much as the message.
 */
#include "app/state/persistent_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qor::app::state {
namespace {

namespace fs = std::filesystem;

// The contract and the two files a move to a newer schema uses beside it. The tests plant them in
// different combinations to act out a move that stopped part way.
const std::string kC = ".qor-persistent-state.json";
const std::string kS = ".qor-persistent-state.json.migration-staging";
const std::string kB = ".qor-persistent-state.json.migration-backup";
// Carries this process's id, so a planted file of this name collides with the temporary the load
// itself creates on a first start.
const std::string kOwnTemp = ".qor-persistent-state.tmp-" + std::to_string(::getpid());

// What this application writes, byte for byte.
const std::string kWritten =
    "{\n"
    "  \"format\": \"qor-persistent-state\",\n"
    "  \"schemaVersion\": 16,\n"
    "  \"createdByVersion\": \"0.20.7\",\n"
    "  \"components\": {\n"
    "    \"activeJob\": 2,\n"
    "    \"modelPreferences\": 2,\n"
    "    \"runState\": 2,\n"
    "    \"storagePolicy\": 2,\n"
    "    \"privacy\": 1,\n"
    "    \"webviewPreferences\": 2,\n"
    "    \"assistantLoops\": 2,\n"
    "    \"promptAdaptation\": 1,\n"
    "    \"styleObservations\": 1\n"
    "  }\n"
    "}\n";

// Pairs the numbers with the keys by position, so {2, 1} gives
// {"activeJob":2,"modelPreferences":1}. Fewer numbers leave the later keys out; more than nine
// would read past the end of the key table.
std::string components(std::vector<unsigned> n) {
  static const char* keys[] = {"activeJob", "modelPreferences", "runState", "storagePolicy", "privacy",
                               "webviewPreferences", "assistantLoops", "promptAdaptation", "styleObservations"};
  std::string out = "{";
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (i) out += ",";
    out += std::string("\"") + keys[i] + "\":" + std::to_string(n[i]);
  }
  return out + "}";
}

// Inserts the writer and format without escaping, so they must not hold quotes or backslashes. No
// spaces or line breaks are added, which the column numbers in the expected errors depend on.
std::string contract(unsigned schema, const std::string& comps, const std::string& writer = "0.19.2",
                     const std::string& format = "qor-persistent-state") {
  return "{\"format\":\"" + format + "\",\"schemaVersion\":" + std::to_string(schema) + ",\"createdByVersion\":\"" +
         writer + "\",\"components\":" + comps + "}";
}

// Takes the schema as text, because contract() takes an unsigned and could not express 4294967296.
// The first "16" in the text is the schema number, since the format name before it holds no
// digits.
std::string with_schema(const std::string& schema) {
  std::string text = contract(16, components({2, 2, 2, 2, 1, 2, 2, 1, 1}));
  return text.replace(text.find("16"), 2, schema);
}

// These constants are built from one another, and initialisation follows the order of definition
// within a file, so this one must stay above those that use it.
const std::string kCurrentComps = components({2, 2, 2, 2, 1, 2, 2, 1, 1});
const std::string kOtherCurrent = contract(16, kCurrentComps, "0.20.5");
// Schema 15 differs from 16 in its last component, styleObservations, which is still 0. The next
// constant differs from this one only in its writer, which is enough to make a backup count as
// different.
const std::string kEarlier = contract(15, components({2, 2, 2, 2, 1, 2, 2, 1, 0}));
const std::string kEarlierOther = contract(15, components({2, 2, 2, 2, 1, 2, 2, 1, 0}), "0.18.0");
const std::string kNewer = contract(17, kCurrentComps);
const std::string kDamaged = "{\"format\":";

// The numbers belong to kNewer and to the schema in kWritten: raising the supported schema means
// changing this text, kNewer and the expected contract together.
const std::string kNewerText =
    "Persistent application state requires a newer application (state schema 17, supported 16). Reinstall the "
    "newer AI Qor Studio version; no saved data was changed.";
const std::string kUnsupported =
    "Persistent application state uses an unsupported component schema. Reinstall the application version that "
    "last updated it; no saved data was changed.";

using Files = std::map<std::string, std::string>;

// "<dir>" stands for a folder and "-> x" for a link to x.
void plant(const fs::path& dir, const Files& files) {
  // Creates the folder even when no files are given. Entries are made in name order, so a link can
  // come before its target; that works because creating a link does not need the target to exist.
  fs::create_directories(dir);
  for (const auto& [name, content] : files) {
    if (content == "<dir>") {
      fs::create_directory(dir / name);
    } else if (content.starts_with("-> ")) {
      // Drops the three characters "-> ". A relative target such as the contract's name is
      // resolved from the folder that holds the link.
      fs::create_symlink(content.substr(3), dir / name);
    } else {
      std::ofstream(dir / name, std::ios::binary) << content;
    }
  }
}

// Writes the folder in the same notation that plant() reads, so the two maps compare directly. The
// map sorts by name, which matters because directory iteration has no fixed order. An absent
// folder gives an empty map.
Files snapshot(const fs::path& dir) {
  Files out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    // Links must be tested first: is_directory() follows a link, so a link to a folder would
    // otherwise be recorded as "<dir>".
    if (entry.is_symlink()) {
      out[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[name] = "<dir>";
    } else {
      out[name] = test::read_file(entry.path());
    }
  }
  return out;
}

// One load and its outcome. The after map lists the complete contents, so a leftover staging,
// backup or temporary file fails the case unless it is listed.
struct Case {
  const char* what;
  Files before;
  std::string refusal;  // empty: the load succeeds
  Files after;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own root, so nothing a load leaves behind can affect the next one.
    test::TempDir root;
    const fs::path state = root / "data/state";
    plant(state, c.before);
    auto loaded = load_persistent_state(state, "0.20.7");
    if (c.refusal.empty()) {
      EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
    } else {
      // A load that succeeds where a refusal was expected leaves this function at once, since
      // there is no error to read; the remaining cases of the list then do not run.
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().message, c.refusal);
    }
    EXPECT_EQ(snapshot(state), c.after);
  }
}

// Neither the state folder nor its parent exists yet, so the load has to create both. The last
// check ties the encoder to the same bytes that were found on disk.
TEST(PersistentState, FirstStartWritesTheCurrentContractAndNothingElse) {
  test::TempDir root;
  const fs::path state = root / "data/state";
  auto loaded = load_persistent_state(state, "0.20.7");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(*loaded, current_persistent_state("0.20.7"));
  EXPECT_EQ(snapshot(state), (Files{{kC, kWritten}}));
  EXPECT_EQ(encode_persistent_state(current_persistent_state("0.20.7")), kWritten);
}

TEST(PersistentState, ACurrentContractIsKeptAsWrittenByItsWriter) {
  test::TempDir root;
  const fs::path state = root / "state";
  plant(state, {{kC, kOtherCurrent}});
  struct stat before {};
  ASSERT_EQ(::stat((state / kC).c_str(), &before), 0);
  auto loaded = load_persistent_state(state, "0.20.7");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(loaded->created_by_version, "0.20.5");
  struct stat after {};
  ASSERT_EQ(::stat((state / kC).c_str(), &after), 0);
  // Equal bytes alone would not show a rewrite with the same content. Replacing the file by
  // renaming another over it would change the inode number.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(snapshot(state), (Files{{kC, kOtherCurrent}}));
}

TEST(PersistentState, EarlierSchemasMoveToTheCurrentContract) {
  std::vector<Case> cases;
  // Expecting kWritten means that the writer also becomes 0.20.7 and that no staging or backup
  // file remains.
  auto moved = [&](const char* what, const std::string& text) {
    cases.push_back({what, {{kC, text}}, "", {{kC, kWritten}}});
  };
  moved("1, modelPreferences 1", contract(1, components({2, 1, 2, 1, 0, 1, 0, 0, 0})));
  moved("1, modelPreferences 2", contract(1, components({2, 2, 2, 1, 0, 1, 0, 0, 0})));
  // Leaves out privacy, assistantLoops, promptAdaptation and styleObservations altogether: an
  // earlier contract may lack these keys and still move.
  moved("2 without the later keys", contract(2, R"({"activeJob":2,"modelPreferences":2,"runState":2,)"
                                                R"("storagePolicy":1,"webviewPreferences":1})"));
  moved("3", contract(3, components({2, 2, 2, 1, 0, 1, 0, 0, 0})));
  moved("4", contract(4, components({2, 2, 2, 1, 1, 1, 0, 0, 0})));
  moved("8", contract(8, components({2, 2, 2, 1, 1, 1, 0, 0, 0})));
  moved("9", contract(9, components({2, 2, 2, 2, 1, 1, 0, 0, 0})));
  moved("10", contract(10, components({2, 2, 2, 2, 1, 2, 2, 0, 0})));
  moved("14", contract(14, components({2, 2, 2, 2, 1, 2, 2, 0, 0})));
  moved("15", kEarlier);

  // The text is expected back unchanged, so a refused contract is neither moved nor replaced by a
  // fresh one.
  auto refused = [&](const char* what, const std::string& text, const std::string& message) {
    cases.push_back({what, {{kC, text}}, message, {{kC, text}}});
  };
  // Each of these carries numbers from another schema. webviewPreferences 2 is accepted with
  // schema 10 above but not with 9, and modelPreferences 1 is accepted with schema 1 but not with
  // 2.
  refused("9 with webviewPreferences 2", contract(9, components({2, 2, 2, 2, 1, 2, 0, 0, 0})), kUnsupported);
  refused("2 with modelPreferences 1", contract(2, components({2, 1, 2, 1, 0, 1, 0, 0, 0})), kUnsupported);
  refused("15 with styleObservations 1", contract(15, kCurrentComps), kUnsupported);
  refused("schema 0", contract(0, components({2, 2, 2, 1, 0, 1, 0, 0, 0})), kUnsupported);
  refused("15 with an empty writer", contract(15, components({2, 2, 2, 2, 1, 2, 2, 1, 0}), ""), kUnsupported);
  refused("schema 17", kNewer, kNewerText);
  refused("unknown format before a newer schema", contract(17, kCurrentComps, "x", "qor-state"),
          "Persistent application state has an unknown format.");
  refused("16 with other numbers", contract(16, components({2, 2, 2, 2, 1, 2, 2, 1, 2})), kUnsupported);
  // The same empty writer gives the component schema message at schema 15 and the writer message
  // here, so the text depends on the schema. The limit is 64 bytes: 65 are refused and 64 are kept
  // as written.
  refused("16 with an empty writer", contract(16, kCurrentComps, ""),
          "Persistent application state has an invalid writer version.");
  refused("16 with a 65-byte writer", contract(16, kCurrentComps, std::string(65, 'v')),
          "Persistent application state has an invalid writer version.");
  cases.push_back({"16 with a 64-byte writer", {{kC, contract(16, kCurrentComps, std::string(64, 'v'))}}, "",
                   {{kC, contract(16, kCurrentComps, std::string(64, 'v'))}}});
  run_cases(cases);
}

TEST(PersistentState, DocumentsThatAreNotAContractAreRefused) {
  const std::string invalid = "Persistent application state is invalid: ";
  const std::string size = "The persistent-state contract has an invalid size.";
  // Fills the contract to exactly 65,536 bytes, the largest size accepted. kOtherCurrent has 258
  // bytes, so 65,278 spaces follow, and white space after the document is no error.
  std::string padded = kOtherCurrent + std::string(65536 - kOtherCurrent.size(), ' ');
  // Columns count from 1 and mark where parsing stopped. In the trailing text case the contract
  // ends at column 258, the space is 259 and the brace is 260. The extra key replaces the final
  // brace at 258 with a comma, so its closing quote is at 261.
  std::vector<Case> cases = {
      {"extra top-level key", {{kC, kOtherCurrent.substr(0, kOtherCurrent.size() - 1) + ",\"x\":1}"}},
       invalid + "unknown field `x`, expected one of `format`, `schemaVersion`, `createdByVersion`, `components` at "
                 "line 1 column 261",
       {}},
      {"extra component", {{kC, contract(16, components({2, 2, 2, 2, 1, 2, 2, 1, 1}).insert(1, "\"y\":1,"))}},
       invalid +
           "unknown field `y`, expected one of `activeJob`, `modelPreferences`, `runState`, `storagePolicy`, "
           "`privacy`, `webviewPreferences`, `assistantLoops`, `promptAdaptation`, `styleObservations` at line 1 "
           "column 97",
       {}},
      {"missing runState", {{kC, contract(16, R"({"activeJob":2,"modelPreferences":2,"storagePolicy":2,)"
                                              R"("webviewPreferences":2})")}},
       invalid + "missing field `runState` at line 1 column 170", {}},
      {"schema beyond 32 bits", {{kC, with_schema("4294967296")}},
       invalid + "invalid value: integer `4294967296`, expected u32 at line 1 column 59", {}},
      {"trailing text", {{kC, kOtherCurrent + " {}"}}, invalid + "trailing characters at line 1 column 260", {}},
      {"empty", {{kC, ""}}, size, {}},
      {"65,537 bytes", {{kC, padded + " "}}, size, {}},
      {"a folder", {{kC, "<dir>"}}, "The persistent-state contract is redirected or unsafe.", {}},
      {"a link to a valid contract", {{kC, "-> real.json"}, {"real.json", kOtherCurrent}},
       "The persistent-state contract is redirected or unsafe.", {}},
  };
  // Refused documents must stay as they were, so the empty after maps are filled here. The
  // accepted case is added afterwards because it brings its own.
  for (Case& c : cases) c.after = c.before;
  cases.push_back({"65,536 bytes", {{kC, padded}}, "", {{kC, padded}}});
  run_cases(cases);
}

// A current staging file is completed as written, keeping writer 0.20.5. A damaged one is dropped
// for the backup, which is then moved afresh and gets writer 0.20.7. A current contract wins over
// both leftovers and they are removed. An earlier contract moves again if its backup is equal; a
// different backup is refused, since either could be the right one.
TEST(PersistentState, InterruptedMovesAreFinishedOrUndone) {
  // The later cases put folders and links at the names the load uses. A link named like the backup
  // is refused when its target exists, but a broken one is ignored and left in place. A plain file
  // at our temporary name is replaced, while another process's temporary is not touched.
  run_cases({
      {"staging only, current", {{kS, kOtherCurrent}}, "", {{kC, kOtherCurrent}}},
      {"staging only, damaged", {{kS, kDamaged}},
       "Persistent application state has an incomplete migration without a recoverable contract.",
       {{kS, kDamaged}}},
      {"staging current, backup earlier", {{kS, kOtherCurrent}, {kB, kEarlier}}, "", {{kC, kOtherCurrent}}},
      {"staging damaged, backup earlier", {{kS, kDamaged}, {kB, kEarlier}}, "", {{kC, kWritten}}},
      {"backup only, earlier", {{kB, kEarlier}}, "", {{kC, kWritten}}},
      {"backup only, current", {{kB, kOtherCurrent}}, "", {{kC, kOtherCurrent}}},
      {"backup only, newer", {{kB, kNewer}}, "The persistent-state migration backup is invalid.", {{kB, kNewer}}},
      {"current with a leftover staging file", {{kC, kOtherCurrent}, {kS, kDamaged}}, "", {{kC, kOtherCurrent}}},
      {"current with its backup", {{kC, kOtherCurrent}, {kB, kEarlier}}, "", {{kC, kOtherCurrent}}},
      {"earlier while the staging file was written", {{kC, kEarlier}, {kS, kDamaged}}, "", {{kC, kWritten}}},
      {"earlier with an equal backup", {{kC, kEarlier}, {kB, kEarlier}, {kS, kDamaged}}, "", {{kC, kWritten}}},
      {"earlier with a different backup", {{kC, kEarlier}, {kB, kEarlierOther}},
       "Persistent application state has an ambiguous interrupted migration; no saved data was changed.",
       {{kC, kEarlier}, {kB, kEarlierOther}}},
      {"newer with a backup", {{kC, kNewer}, {kB, kEarlier}}, kNewerText, {{kC, kNewer}, {kB, kEarlier}}},
      {"a folder named like the staging file", {{kC, kOtherCurrent}, {kS, "<dir>"}},
       "The persistent-state migration staging file is redirected or unsafe.", {{kC, kOtherCurrent}, {kS, "<dir>"}}},
      {"a link named like the backup", {{kC, kOtherCurrent}, {kB, "-> " + kC}},
       "The persistent-state migration backup is redirected or unsafe.", {{kC, kOtherCurrent}, {kB, "-> " + kC}}},
      {"a broken link named like the backup", {{kC, kOtherCurrent}, {kB, "-> gone"}}, "",
       {{kC, kOtherCurrent}, {kB, "-> gone"}}},
      {"a first-start temporary left by an earlier process with our pid", {{kOwnTemp, "{\"form"}}, "",
       {{kC, kWritten}}},
      {"a first-start temporary of another process", {{".qor-persistent-state.tmp-4194305", "{"}}, "",
       {{kC, kWritten}, {".qor-persistent-state.tmp-4194305", "{"}}},
      {"our temporary name taken by a folder", {{kOwnTemp, "<dir>"}},
       "Could not stage persistent application state: File exists", {{kOwnTemp, "<dir>"}}},
      // A failed create still removes what holds the name, so the next start can write.
      {"our temporary name taken by a link", {{kOwnTemp, "-> elsewhere.json"}},
       "Could not stage persistent application state: File exists", {}},
  });
}

TEST(PersistentState, AStateFolderThatIsALinkIsRefusedOnFirstStart) {
  test::TempDir root;
  fs::create_directories(root / "elsewhere");
  fs::create_directories(root / "data");
  fs::create_directory_symlink(root / "elsewhere", root / "data/state");
  auto loaded = load_persistent_state(root / "data/state", "0.20.7");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, "The persistent application state directory is redirected or unsafe.");
  // The refusal has to come before any write: a contract found here would have been written
  // through the link.
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

}  // namespace
}  // namespace qor::app::state
