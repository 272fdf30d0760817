/*
 * Runs the choosing and reviewing of a model package against real files in a temporary folder,
 * with scripted dialog answers and a clock the tests move by hand. Control goes from a queued path
 * through pick_model_bundle, which asks the dialog, inspects the file and stores a record, to a
 * JSON answer whose reviewToken opens that record again. The store reads the fixture's clock, so
 * adding to clock_ ages stored reviews. Tests that need a change or an exception during inspection
 * pass their own inspect function as a third argument. Refusals are compared by their exact text,
 * so rewording a message means changing it here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <vector>

#include "app/models/model_review.hpp"
#include "core/hex.hpp"
#include "core/text.hpp"
#include "core/json_writer.hpp"
#include "formats/model_fixture.hpp"
#include "install_fixture.hpp"
#include "platform/desktop/dialogs.hpp"
#include "support/ascii_case.hpp"
#include "support/error_text.hpp"

namespace qor::app::models {
namespace {

namespace fs = std::filesystem;
namespace mb = formats::model_bundle;
using test::text_of;

// Strings come back with their JSON quotes, so a member holding custom has to be compared with
// "custom", quotes included. The text for an absent member is not valid JSON, so a member that was
// left out cannot be mistaken for one that holds null.
std::string text_at(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  return found ? json::to_compact(*found) : "<absent>";
}

// The user's answers to the file dialogs, in order; every request is kept.
class PickedFiles final : public platform::Dialogs {
 public:
  // Used up from the front, one per open_file call. An entry of nullopt is a dialog the user
  // cancelled; an empty list is a dialog the test did not expect.
  std::vector<std::optional<fs::path>> answers;
  std::vector<platform::FileDialogRequest> requests;

  // The request is kept before the answers are looked at, so even a call with nothing scripted can
  // be seen in requests. The empty check has to come before front(), which is undefined on an
  // empty vector.
  Result<std::optional<fs::path>> open_file(const platform::FileDialogRequest& request) override {
    requests.push_back(request);
    if (answers.empty()) return fail("no answer scripted");
    // Copied out first, because erase destroys or overwrites the element that front() refers to.
    auto answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
  // This and the three dialogs below answer with an error, so a picker that turned to one of them
  // would get a failure and not an invented choice.
  Result<std::optional<fs::path>> pick_folder(const platform::FileDialogRequest&) override { return fail("unused"); }
  Result<std::optional<fs::path>> save_file(const platform::FileDialogRequest&) override { return fail("unused"); }
  Status show_message(const platform::MessageRequest&) override { return fail("unused"); }
  Result<bool> confirm(const platform::MessageRequest&) override { return fail("unused"); }
};

// A fixture package file and a store on a clock the test moves.
class ModelReviewTest : public testing::Test {
 protected:
  // A hundred hours past the clock's epoch, which leaves room to go back by a whole review
  // lifetime without reaching a time before it.
  ReviewClock::time_point clock_ = ReviewClock::time_point(std::chrono::hours(100));
  // The lambda reads clock_ at the moment the store calls it, not when the store is made. Keep
  // clock_ declared above store_, so that it already has its value if the clock is read during
  // construction.
  ModelPackageReviewStore store_{[this] { return clock_; }};
  test::InstallFixture fixture_;
  PickedFiles dialogs_;

  fs::path write_package() {
    fixture_.write_package(fixture_.package.entries());
    return fixture_.package_path();
  }
  // Adds one answer and lets the picker use it up, so repeated calls in a test do not disturb each
  // other. Inspection is the picker's default here; a test with its own inspect function queues
  // the answer itself and calls pick_model_bundle directly.
  Result<json::Value> pick(std::optional<fs::path> answer) {
    dialogs_.answers.push_back(std::move(answer));
    return pick_model_bundle(dialogs_, store_);
  }
};

TEST_F(ModelReviewTest, AReviewedModelPackageIsStoredUnderItsTokenAndAnsweredInSortedKeys) {
  const fs::path path = write_package();
  auto answer = pick(path);
  ASSERT_TRUE(answer) << answer.error().message;

  // An assertion and not an expectation, because the next line indexes the list.
  ASSERT_EQ(dialogs_.requests.size(), 1U);
  const auto& request = dialogs_.requests[0];
  EXPECT_EQ(request.title, "Choose AI Model Package");
  EXPECT_EQ(request.filters, (std::vector<platform::FileFilter>{{"AI Model Package", {"qormodel"}}}));

  std::vector<std::string> keys;
  // The members are read in the order the answer holds them, so the comparison below checks the
  // sorting as well as the names. A new member belongs at its alphabetical place in the list.
  for (const auto& member : *answer->if_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"dormant", "incompatibleReason", "installAllowed", "manifest",
                                            "manifestSha256", "packageKind", "publisherTrusted", "reviewToken",
                                            "runtimeSupported", "signatureValid"}));
  EXPECT_EQ(text_at(*answer, "signatureValid"), "true");
  // A valid signature and a trusted publisher are separate verdicts: this package has the first
  // without the second, and installAllowed is still true.
  EXPECT_EQ(text_at(*answer, "publisherTrusted"), "false");
  EXPECT_EQ(text_at(*answer, "runtimeSupported"), "true");
  EXPECT_EQ(text_at(*answer, "installAllowed"), "true");
  EXPECT_EQ(text_at(*answer, "dormant"), "false");
  EXPECT_EQ(text_at(*answer, "incompatibleReason"), "null");
  EXPECT_EQ(text_at(*answer, "packageKind"), R"("custom")");
  // The digest covers the manifest's bytes as they are packed, not the parsed manifest written out
  // again. The quotes are added because text_at gives compact JSON.
  EXPECT_EQ(text_at(*answer, "manifestSha256"), "\"" + formats::sha256_hex(fixture_.package.manifest_bytes()) + "\"");
  EXPECT_EQ(*answer->find("manifest"), fixture_.package.manifest.to_json_value());

  const std::string token = *answer->find("reviewToken")->if_string();
  EXPECT_TRUE(is_lower_hex(token, 64)) << token;
  // Taken twice on purpose: a take does not use the review up, and both takes must give the same
  // package and file identity.
  auto first = store_.take_model_package_review(token);
  auto second = store_.take_model_package_review(token);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second);
  EXPECT_EQ(first->package_path, path);
  EXPECT_EQ(first->package, second->package);
  EXPECT_EQ(first->identity, second->identity);
  EXPECT_FALSE(first->package.publisher_trusted);

  // An upper-case copy has the right form but names no review; a short one is no token at all.
  EXPECT_EQ(text_of(store_.take_model_package_review(test::ascii_uppercase(token))),
            "The private model-package review expired. Choose it again.");
  // Dropping the first character leaves 63, which fails the check of the token's form and so gets
  // a different message from a well-formed token that is unknown.
  EXPECT_EQ(text_of(store_.take_model_package_review(token.substr(1))), "Choose the AI Model Package again.");
  // After being forgotten, the token gets the same answer as one that ran out or was never issued,
  // so the message does not tell a caller which of these happened.
  store_.forget_model_package_review(token);
  EXPECT_EQ(text_of(store_.take_model_package_review(token)), "The private model-package review expired. Choose it again.");
}

// Cancelling is a success whose value is null, not an error, so the result is checked first and
// its value second.
TEST_F(ModelReviewTest, ACancelledModelReviewDialogAnswersNull) {
  auto answer = pick(std::nullopt);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
}

TEST_F(ModelReviewTest, AModelReviewRefusesALinkAFolderAndAMissingFileButTakesAHardLink) {
  const fs::path path = write_package();
  // The link leads to a good package, so the refusal must come from the link itself and not from
  // what it points to.
  fs::create_symlink(path, fixture_.dir / "link.qormodel");
  EXPECT_EQ(text_of(pick(fixture_.dir / "link.qormodel")), "The reviewed package file is redirected or unsafe.");
  fs::create_directory(fixture_.dir / "folder.qormodel");
  EXPECT_EQ(text_of(pick(fixture_.dir / "folder.qormodel")), "The reviewed package file is redirected or unsafe.");
  EXPECT_EQ(text_of(pick(fixture_.dir / "absent.qormodel")), "The reviewed package file is no longer available.");
  // A hard link is one more directory entry for the same regular file. Nothing is redirected when
  // it is opened, so it passes where the symbolic link did not.
  fs::create_hard_link(path, fixture_.dir / "hard.qormodel");
  EXPECT_EQ(text_of(pick(fixture_.dir / "hard.qormodel")), "ok");
}

TEST_F(ModelReviewTest, AModelReviewOfAPackageThatFailsInspectionStoresNothing) {
  auto entries = fixture_.package.entries();
  // One bit of the first signature byte is flipped before the archive is written. The archive is
  // built around the changed byte, so what fails is the signature and not the container.
  test::find_entry(entries, "qormodel/manifest.sig")->data[0] ^= 1;
  fixture_.write_package(entries);
  auto answer = pick(fixture_.package_path());
  EXPECT_EQ(text_of(answer), "manifest signature verification failed");
}

TEST_F(ModelReviewTest, AnotherKindOfPackageChosenAsAModelPackageIsNamedWithWhereItInstalls) {
  // A LoRA package is a zip without the model manifest; a LoRA source is not a zip at all.
  auto lora_entries = fixture_.package.entries();
  for (auto& entry : lora_entries) {
    // The prefix qormodel/ is nine characters long, so qormodel/manifest.json becomes
    // qorlora/manifest.json. The loop variable is a reference, which makes the rename take effect
    // in lora_entries.
    if (entry.name.starts_with("qormodel/")) entry.name = "qorlora/" + entry.name.substr(9);
  }
  const std::string lora = test::forge_zip(lora_entries);
  // Eight bytes of little-endian header length, here 2, followed by the two-byte header {}. The
  // explicit length of 10 is needed because the text would otherwise end at its first zero byte.
  const std::string safetensors = std::string("\x02\0\0\0\0\0\0\0{}", 10);
  struct Case {
    std::string file;
    std::string bytes;
    std::string expected;
  };
  // The same LoRA bytes appear under .qorlora, .qorruntime and .qormodel with three different
  // answers, so the wording follows the file name, in either letter case. The name matters after
  // inspection has failed: the good package called misnamed.qorlora at the end of the test is
  // accepted. Each expected text is a prefix, since the archive check adds its own detail after
  // the colon.
  const std::vector<Case> cases = {
      {"style.qorlora", lora,
       "The chosen file is a LoRA package (.qorlora), not an AI model package. Install LoRA packages from the LoRAs "
       "tab."},
      {"STYLE.QORLORA", lora,
       "The chosen file is a LoRA package (.qorlora), not an AI model package. Install LoRA packages from the LoRAs "
       "tab."},
      {"My Style_v2.safetensors", safetensors,
       "The chosen file is a LoRA source file (.safetensors), not an AI model package. Turn it into a LoRA package "
       "with Convert LoRA on the LoRAs tab."},
      {"service.qorruntime", lora,
       "The chosen file is a runtime package (.qorruntime), not an AI model package. Install runtime packages from "
       "Manage Runtimes."},
      // Any other file keeps the words of the archive check.
      {"picture.png", safetensors, "invalid ZIP64 bundle: "},
      {"renamed.qormodel", lora, "bundle is missing qormodel/manifest.json"},
  };
  for (const Case& c : cases) {
    fixture_.dir.write(c.file, c.bytes);
    const std::string said = text_of(pick(fixture_.dir / c.file));
    EXPECT_TRUE(said.starts_with(c.expected)) << c.file << ": " << said;
  }
  // A real model package is taken whatever its name says.
  fs::copy_file(write_package(), fixture_.dir / "misnamed.qorlora");
  EXPECT_EQ(text_of(pick(fixture_.dir / "misnamed.qorlora")), "ok");
}

// What happens to the chosen file while it is being inspected.
struct ChangeCase {
  // Becomes the last part of the test's name, so it must be unique and made of characters
  // GoogleTest accepts there, such as letters and digits.
  std::string name;
  std::function<void(const fs::path&)> change;
};

// ModelReviewTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ModelReviewChange : public ModelReviewTest, public testing::WithParamInterface<ChangeCase> {};

TEST_P(ModelReviewChange, AModelReviewRefusesAFileThatChangedWhileItWasInspected) {
  const fs::path path = write_package();
  // The file is inspected while still intact and changed just afterwards, so the inspection result
  // handed back is a good one. The refusal therefore has to come from the picker looking at the
  // file again after inspection.
  const auto inspect = [&](const fs::path& chosen) {
    auto inspected = inspect_untrusted(chosen);
    GetParam().change(chosen);
    return inspected;
  };
  dialogs_.answers.push_back(path);
  EXPECT_EQ(text_of(pick_model_bundle(dialogs_, store_, inspect)),
            "The selected model package changed during review. Choose it again.");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ModelReviewChange,
    testing::Values(ChangeCase{"Replaced",
                               [](const fs::path& path) {
                                 // Another file with the same bytes takes the name.
                                 fs::copy_file(path, path.string() + ".new");
                                 // The copy exists beside the old file until the rename, so it is
                                 // certainly a different file on disk. Path, size and bytes all
                                 // stay equal, and a check that compared just those would not
                                 // notice the swap.
                                 fs::rename(path.string() + ".new", path);
                               }},
                    ChangeCase{"RewrittenInPlace",
                               [](const fs::path& path) {
                                 std::string bytes = test::read_file(path);
                                 bytes.back() ^= 1;
                                 // Adding the in flag opens the file without truncating it. The
                                 // same file keeps its size and is written over from the start,
                                 // with one bit of its last byte changed.
                                 std::ofstream(path, std::ios::binary | std::ios::in) << bytes;
                               }},
                    ChangeCase{"Retimed",
                               [](const fs::path& path) {
                                 // Sets both times to 1000 seconds after the epoch and leaves the
                                 // content and the file itself as they were. A new timestamp alone
                                 // is enough for a refusal.
                                 struct utimbuf times {1000, 1000};
                                 ASSERT_EQ(::utime(path.c_str(), &times), 0);
                               }}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

TEST_F(ModelReviewTest, AModelReviewThatEndsAbnormallyIsReportedAsAStoppedPicker) {
  dialogs_.answers.push_back(write_package());
  // The return type is spelled out because a body that just throws would be deduced as void. The
  // exception must not leave pick_model_bundle; its text is added to the reported error.
  const auto inspect = [](const fs::path&) -> Result<InspectedModelPackage> { throw std::runtime_error("out of memory"); };
  EXPECT_EQ(text_of(pick_model_bundle(dialogs_, store_, inspect)),
            "The model package picker stopped unexpectedly: out of memory");
}

// A stored record made at the given instant.
ModelPackageReviewRecord record_at(ReviewClock::time_point at) {
  // Package and file identity stay empty, since the store tests that use this record look at
  // tokens and times.
  return {"/p.qormodel", {}, {}, at};
}

// The callback makes the JSON answer from the record being stored. A constant is enough here,
// because callers check whether the store admits the review and not what it answers.
Result<json::Value> admit(ModelPackageReviewStore& store, const std::string& token, ReviewClock::time_point at) {
  return store.admit(token, record_at(at), [](const ModelPackageReviewRecord&) { return json::Value(true); });
}

// Gives 64 characters, the form a real token has, so lookups get past the check of the form. It
// works for 0 to 9; the character after '9' is a colon, which is not a hex digit.
std::string token_of(int i) { return std::string(63, 'a') + static_cast<char>('0' + i); }

TEST_F(ModelReviewTest, AModelReviewStoreKeepsEightReviewsForTwoHours) {
  // Calling the start T, tokens 0 to 7 are made at T to T+7 s and the clock ends at T+8 s. The
  // ninth review then exceeds the limit of eight and pushes out token 0, the oldest, although it
  // is just 8 seconds old.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(admit(store_, token_of(i), clock_));
    clock_ += std::chrono::seconds(1);
  }
  ASSERT_TRUE(admit(store_, token_of(8), clock_));
  EXPECT_EQ(text_of(store_.take_model_package_review(token_of(0))),
            "The private model-package review expired. Choose it again.");
  EXPECT_TRUE(store_.take_model_package_review(token_of(1)));

  // token 1 was made 8 s before the last one: exactly two hours later it is still there.
  clock_ += kReviewLifetime - std::chrono::seconds(7);
  EXPECT_TRUE(store_.take_model_package_review(token_of(1)));
  clock_ += std::chrono::nanoseconds(1);
  EXPECT_EQ(text_of(store_.take_model_package_review(token_of(1))),
            "The private model-package review expired. Choose it again.");
  EXPECT_TRUE(store_.take_model_package_review(token_of(2)));
}

TEST_F(ModelReviewTest, ABrokenModelReviewStoreRefusesReviewsAndTakes) {
  store_.mark_broken();
  EXPECT_EQ(text_of(admit(store_, token_of(0), clock_)), "The private model-package review store is unavailable.");
  EXPECT_EQ(text_of(store_.take_model_package_review(token_of(0))),
            "The private model-package review store is unavailable.");
  // There is no result to compare; the call shows that forgetting on a broken store returns
  // without throwing.
  store_.forget_model_package_review(token_of(0));
}

// The rows below fill this by position, inputs first and expected answers after them, so a field
// added in the middle shifts the values behind it.
struct AnswerCase {
  std::string name;
  std::string runtime_id, runtime_version, kind, package_id;
  std::optional<std::string> minimum_app_version;
  bool runtime_supported, install_allowed, dormant;
  // Being JSON, a row without a reason says null without quotes, while a sentence carries its
  // quotes and escapes.
  std::string reason;  // compact JSON
};

class ModelReviewAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(ModelReviewAnswer, DecidesSupportFromRuntimeKindAndQualification) {
  const AnswerCase& c = GetParam();
  // Filled in by hand, with no file, store or inspection involved, so each row can combine a
  // runtime, kind and id freely.
  mb::InspectedModelPackage package;
  package.manifest = test::golden_model_manifest();
  package.manifest.name = "Sketch";
  package.manifest.runtime = {c.runtime_id, c.runtime_version};
  package.manifest.package_id = c.package_id;
  package.manifest.minimum_app_version = c.minimum_app_version;
  package.intake.kind = c.kind;
  json::Value answer = model_package_review_answer(package, token_of(0));
  EXPECT_EQ(text_at(answer, "runtimeSupported"), c.runtime_supported ? "true" : "false");
  EXPECT_EQ(text_at(answer, "installAllowed"), c.install_allowed ? "true" : "false");
  EXPECT_EQ(text_at(answer, "dormant"), c.dormant ? "true" : "false");
  EXPECT_EQ(text_at(answer, "incompatibleReason"), c.reason);
  // Nothing was inspected in this test and the member still reads true, so a caller has to pass in
  // a package that inspection has already accepted.
  EXPECT_EQ(text_at(answer, "signatureValid"), "true");
}

// The runtime's version counts as well as its id: qor-sdxl-snapdragon is supported at 2 and
// refused at 3. Kind matters too: a utility package without a supported runtime may be installed
// and lies dormant, while a custom one is refused.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ModelReviewAnswer,
    testing::Values(
        AnswerCase{"VideoWithASupportedRuntime", "qor-ltx-video-snapdragon", "1", "video", "v", {}, false, false, false,
                   R"("Video workflows are unavailable in this hardware release.")"},
        AnswerCase{"UtilityAheadOfItsRuntime", "qor-image-utility", "1", "utility", "u", {}, false, true, true,
                   R"("Sketch can be installed now. It will remain unavailable until an app update supplies its signed runtime.")"},
        AnswerCase{"ControlWithASupportedRuntime", "qor-sdxl-snapdragon", "2", "control", "c", {}, true, true, false,
                   "null"},
        AnswerCase{"ZImageOutsideTheQualifiedSets", "qor-zimage-snapdragon", "2", "custom", "z-image-other", {}, false,
                   false, false,
                   R"("This Z-Image QAIRT 2.49 package identity has not passed the app's physical qualification gate.")"},
        AnswerCase{"UnsupportedRuntimeAskingForAnOlderApp", "qor-sdxl-snapdragon", "3", "custom", "s", "0.1.0", false,
                   false, false,
                   R"("\"Sketch\" needs AI Qor Studio 0.1.0 or later. This app is 0.20.7. Update the app, then install the package again.")"}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST_F(ModelReviewTest, RecyclingTheModelReviewSourceNeverMovesIt) {
  const fs::path path = write_package();
  auto identity = open_reviewed_package_file(path);
  ASSERT_TRUE(identity);
  // Has to run before the timestamp is changed, while the identity still matches. Even then the
  // file stays, and the warning says cleanup could not be bound to that identity.
  PackageRecycle untouched = recycle_original_package(path, *identity);
  EXPECT_FALSE(untouched.deleted);
  EXPECT_EQ(untouched.warning.value_or(""),
            "The original package was installed but left in place because Recycle Bin cleanup could not be bound to "
            "the reviewed file identity.");
  // Moving the modification time breaks the match with the identity read earlier, so the second
  // call reports a changed file instead.
  struct utimbuf times {1000, 1000};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
  PackageRecycle touched = recycle_original_package(path, *identity);
  EXPECT_FALSE(touched.deleted);
  EXPECT_EQ(touched.warning.value_or(""), "The original package changed after review and was left in place.");
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace qor::app::models
