// The conversion commands: the private source store and its expiry, the picker, the request and
// the checks before the save dialog, the admission held for the whole run, and a conversion whose
// package the install review accepts.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/conversion/conversion_commands.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "formats/lora/lora_package.hpp"
#include "support/error_text.hpp"
#include "testhooks/dialogs_double.hpp"
#include "conversion_fixture.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
using app::conversion::LoraSourceClock;
using app::conversion::LoraSourceGrant;
using app::conversion::LoraSourceStore;
using Kind = testhooks::ScriptedDialogs::Kind;

// Also the answer for a token that was unknown, evicted or consumed, so the message alone does not
// tell these cases apart.
constexpr const char* kExpired = "The private LoRA source grant expired. Choose it again.";
constexpr const char* kMalformed = "Choose the LoRA safetensors source again.";

// 64 is the length the store accepts, so a hex digit for c gives a well-formed token and one digit
// per grant is enough to tell grants apart.
std::string token_of(char c) { return std::string(64, c); }

// A store on a clock the test moves.
struct ClockedStore {
  LoraSourceClock::time_point now{std::chrono::hours(1)};
  // The clock reads now through this, so moving now moves the store's time at once. The object has
  // to stay where it was built, as the lambda keeps its address.
  LoraSourceStore store{[this] { return now; }};

  // ASSERT_TRUE is possible here because add returns void; a failure leaves add but does not stop
  // the calling test.
  void add(const std::string& token) { ASSERT_TRUE(store.store_lora_source_grant(token, LoraSourceGrant{}, now)); }
};

TEST(ConversionCommandsStore, AGrantLivesExactly7200SecondsOnTheMonotonicClock) {
  ClockedStore s;
  s.add(token_of('a'));
  s.now += std::chrono::seconds(7200);
  EXPECT_EQ(text_of(s.store.take_lora_source_grant(token_of('a'))), "ok");
  // The limit is inclusive: an age of 7200 s still passes, and one nanosecond more does not. The
  // take just before did not renew the grant, or this one would pass.
  s.now += std::chrono::nanoseconds(1);
  EXPECT_EQ(text_of(s.store.take_lora_source_grant(token_of('a'))), kExpired);

  // A grant stored "in the future" (a clock read earlier than its creation) has age zero.
  ASSERT_TRUE(s.store.store_lora_source_grant(token_of('b'), LoraSourceGrant{}, s.now + std::chrono::hours(5)));
  EXPECT_EQ(text_of(s.store.take_lora_source_grant(token_of('b'))), "ok");
}

TEST(ConversionCommandsStore, TheNinthGrantEvictsTheFirstAndATakeOfEightEvictsTheOldest) {
  ClockedStore s;
  // The grants are made at seconds 0 to 8 and the clock ends at 9, far below 7200, so those that
  // leave do so because of the count and not their age.
  for (char c : std::string("012345678")) {
    s.add(token_of(c));
    s.now += std::chrono::seconds(1);
  }
  // Nine picks leave eight (1 to 8); a take then purges down to seven first, the oldest leaving.
  EXPECT_EQ(text_of(s.store.take_lora_source_grant(token_of('0'))), kExpired);
  EXPECT_EQ(text_of(s.store.take_lora_source_grant(token_of('1'))), kExpired);
  // Seven grants are left by now, so these takes evict nothing; a purge on each take regardless of
  // the count would make one of them fail.
  for (char c : std::string("2345678")) EXPECT_EQ(text_of(s.store.take_lora_source_grant(token_of(c))), "ok") << c;
}

TEST(ConversionCommandsStore, ATokenIsCheckedBeforeTheStoreIsLocked) {
  ClockedStore s;
  s.add(token_of('a'));
  // A malformed token still gets its own message from a broken store, so its form is checked
  // first. The well-formed token passes that check and meets the store's error instead.
  s.store.mark_broken();
  EXPECT_EQ(text_of(s.store.take_lora_source_grant(std::string(63, 'a'))), kMalformed);
  EXPECT_EQ(text_of(s.store.take_lora_source_grant(std::string(65, 'a'))), kMalformed);
  EXPECT_EQ(text_of(s.store.take_lora_source_grant(std::string(63, 'a') + "g")), kMalformed);
  EXPECT_EQ(text_of(s.store.take_lora_source_grant(token_of('a'))), "The private LoRA source store is unavailable.");

  // The first store stays broken, so a second one is needed. An upper-case A passes the form check
  // but finds no grant stored under the lower-case token: the lookup minds the case, and the
  // answer is the expired message, not the malformed one.
  ClockedStore fresh;
  fresh.add(token_of('a'));
  EXPECT_EQ(text_of(fresh.store.take_lora_source_grant(token_of('A'))), kExpired);
}

// The commands over their own stores, coordinator and dialogs, an engine list of the seven
// accepted models and the stand-in Z-Image converter.
class ConversionCommands : public ConversionFixture {
 protected:
  void SetUp() override {
    // The base comes first: it fills site and the temporary folder's contents, and site is copied
    // into services below.
    ConversionFixture::SetUp();
    std::vector<app::studio::ImageModelLoraContract> accepted;
    // Two single models and the Krea 2 roster of five make the seven targets that the first test
    // counts.
    for (auto id : {"z-image-turbo-512", "flux2-klein-9b-npu"}) accepted.push_back(accepted_contract(id));
    for (auto id : formats::kKrea2Roster) accepted.push_back(accepted_contract(id));
    models = model_list(accepted);
    services.dialogs = dialogs;
    // models is read when a command asks, not here, and a test can swap the whole function to play
    // an engine that fails.
    services.model_list = [this]() -> Result<json::Value> { return models; };
    services.coordinator = &coordinator;
    services.sources = &sources;
    services.reviews = &reviews;
    // This is a copy. A test that changes the converter's mode has to set it on services.site; a
    // change to site after this point does not reach the commands.
    services.site = site;
    services.managed_lora_root = tmp() / "data/managed-loras";
  }

  // Picks the fixture's source; its token.
  std::string pick() {
    dialogs->answer_path(Kind::open_file, source());
    auto picked = app::conversion::pick_lora_conversion_source(services);
    // EXPECT_TRUE, since an ASSERT cannot leave a function that returns a value. A failed pick
    // gives an empty token, and the test goes on to fail with it.
    EXPECT_TRUE(picked) << text_of(picked);
    const json::Value* token = picked ? picked->find("token") : nullptr;
    return token && token->if_string() ? *token->if_string() : std::string();
  }

  // The defaults make a request that converts once token names a live grant, so a refusal test
  // changes one part. The members stand in the order in which the unknown-field message lists
  // them.
  json::Value request(const std::string& token, std::vector<std::string> ids = {"z-image-turbo-512"}) const {
    json::Array model_ids;
    for (auto& id : ids) model_ids.emplace_back(std::move(id));
    json::Object r;
    r.push_back("sourceToken", token);
    r.push_back("modelIds", std::move(model_ids));
    r.push_back("loraId", "ember-fire");
    r.push_back("loraVersion", "1.0.0");
    r.push_back("displayName", "Ember Fire");
    r.push_back("triggers", json::Array{json::Value("ember")});
    r.push_back("useTriggerByDefault", true);
    return json::Value(std::move(r));
  }

  Result<json::Value> convert(const json::Value& r) {
    return app::conversion::convert_lora_source(r, services, [this](const app::conversion::ConversionProgress& p) {
      // Keeps each progress point as its payload text; events is not cleared between two
      // conversions of one test.
      events.push_back(app::conversion::lora_conversion_progress_payload(p));
    });
  }

  // Whether the admission is free: taken and given back at once.
  bool admission_free() {
    return coordinator.acquire_model_maintenance().has_value();
  }

  // Shared with services.dialogs, so a test queues answers and reads requests on the same object
  // the commands ask.
  std::shared_ptr<testhooks::ScriptedDialogs> dialogs = std::make_shared<testhooks::ScriptedDialogs>();
  json::Value models;
  app::shell::OperationCoordinator coordinator;
  LoraSourceStore sources;
  app::loras::LoraPackageReviewStore reviews;
  // Holds plain pointers to coordinator, sources and reviews. They are declared before it and so
  // are destroyed after it.
  app::conversion::ConversionServices services;
  std::vector<std::string> events;
};

TEST_F(ConversionCommands, TargetsListTheAcceptedModelsAndAnEngineErrorPassesUnchanged) {
  auto targets = app::conversion::get_lora_conversion_targets(services);
  ASSERT_TRUE(targets) << text_of(targets);
  const json::Array* list = targets->find("targets")->if_array();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 7u);
  services.model_list = []() -> Result<json::Value> { return fail("The local engine is not running."); };
  EXPECT_EQ(text_of(app::conversion::get_lora_conversion_targets(services)), "The local engine is not running.");
}

TEST_F(ConversionCommands, PickingAnswersTheInspectionWithATokenAndACancelStoresNothing) {
  dialogs->answer_path(Kind::open_file, std::nullopt);
  auto cancelled = app::conversion::pick_lora_conversion_source(services);
  ASSERT_TRUE(cancelled) << text_of(cancelled);
  // A cancel is a success that holds null, so a caller has to test for null before it looks for a
  // token.
  EXPECT_TRUE(cancelled->is_null());

  dialogs->answer_path(Kind::open_file, source());
  auto picked = app::conversion::pick_lora_conversion_source(services);
  ASSERT_TRUE(picked) << text_of(picked);
  json::Object expected = *inspection.if_object();
  const std::string token = *picked->find("token")->if_string();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The answer is the inspection with one more member. The token is put in here and the expected
  // text is written with sorted keys, so the comparison does not depend on where the insertion
  // placed it.
  expected.insert_or_assign("token", token);
  EXPECT_EQ(json::to_compact(*picked), json::to_compact(json::Value(expected), json::KeyOrder::sorted));
  auto grant = sources.take_lora_source_grant(token);
  ASSERT_TRUE(grant) << text_of(grant);
  EXPECT_EQ(grant->source_path, source());
  EXPECT_EQ(grant->bytes, fs::file_size(source()));
  ASSERT_EQ(dialogs->requests().size(), 2u);
  // Index 1 is the second dialog; index 0 was the cancelled one.
  const auto& asked = std::get<platform::FileDialogRequest>(dialogs->requests()[1].details);
  EXPECT_EQ(asked.title, "Choose LoRA Safetensors Source");
  EXPECT_EQ(asked.filters, (std::vector<platform::FileFilter>{{"Safetensors LoRA", {"safetensors"}}}));
}

TEST_F(ConversionCommands, AnUnreadableRequestIsRefusedBeforeTheAdmission) {
  coordinator.mark_coordinator_lock_broken();  // any admission would fail differently
  json::Value extra = request(token_of('a'));
  // A request cannot name its own destination: the path comes from the save dialog, and the extra
  // field is refused, not ignored.
  extra.if_object()->push_back("destination", "/tmp/x.qorlora");
  EXPECT_EQ(text_of(convert(extra)),
            "invalid args `request` for command `convert_lora_source`: unknown field `destination`, expected one of "
            "`sourceToken`, `modelIds`, `loraId`, `loraVersion`, `displayName`, `triggers`, `useTriggerByDefault`");
  json::Array six;
  // Named on purpose: looping over the members of a temporary request would read them after it was
  // destroyed.
  const json::Value whole = request(token_of('a'));
  for (const auto& member : *whole.if_object()) six.push_back(member.value);
  // Seven values without the last leave six, one too few for the positional form.
  six.pop_back();
  EXPECT_EQ(text_of(convert(json::Value(six))),
            "invalid args `request` for command `convert_lora_source`: invalid length 6, expected struct "
            "LoraConversionRequest with 7 elements");
}

TEST_F(ConversionCommands, RefusalsBeforeTheSaveDialogReleaseTheAdmission) {
  const std::string token = pick();
  struct Case {
    json::Value request;
    std::string message;
  };
  // One more than the 16 allowed. Repeating a single id is enough, since the count is what gets
  // reported.
  std::vector<std::string> seventeen(17, "z-image-turbo-512");
  // The first token is well formed but has no grant; the others use the live one. The Flux and
  // Z-Image pair fails on its mixed contracts, while the Krea 2 model alone has one contract but
  // does not fit the Z-Image source.
  const std::vector<Case> cases = {
      {request(token_of('c')), kExpired},
      {request(token, {}), "Choose at least one and no more than 16 exact compatible image models."},
      {request(token, seventeen), "Choose at least one and no more than 16 exact compatible image models."},
      {request(token, {"flux2-klein-9b-npu", "z-image-turbo-512"}),
       "The chosen image models do not share one exact LoRA factor contract and runtime."},
      {request(token, {"krea2-turbo-512"}), "The selected source and image models do not share an accepted LoRA converter."},
  };
  // SetUp already made this folder. Without the removal, the check after the loop would pass even
  // if convert prepared nothing.
  fs::remove_all(staging_folder);
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(convert(c.request)), c.message) << json::to_compact(c.request);
    // Checked after each case, because an admission left held would give the next case the
    // maintenance message instead of its own.
    EXPECT_TRUE(admission_free());
  }
  // The model-count check comes after the staging folder was prepared.
  EXPECT_TRUE(fs::is_directory(staging_folder));
  EXPECT_TRUE(dialogs->requests().size() == 1u);  // the picker's only
}

TEST_F(ConversionCommands, ACancelledSaveDialogAnswersNullAndKeepsTheGrant) {
  const std::string token = pick();
  dialogs->answer_path(Kind::save_file, std::nullopt);
  auto cancelled = convert(request(token));
  ASSERT_TRUE(cancelled) << text_of(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_TRUE(admission_free());
  // The user can cancel and try again: the token still answers, with no new pick.
  EXPECT_EQ(text_of(sources.take_lora_source_grant(token)), "ok");
  const auto& asked = std::get<platform::FileDialogRequest>(dialogs->requests().back().details);
  EXPECT_EQ(asked.title, "Save Converted AI LoRA Package");
  // Taken from the stem of source.safetensors, not from the request's loraId, which is ember-fire.
  EXPECT_EQ(asked.proposed_name, "source.qorlora");
  EXPECT_EQ(asked.filters, (std::vector<platform::FileFilter>{{"AI LoRA Package", {"qorlora"}}}));
}

TEST_F(ConversionCommands, AConversionIsReviewedForInstallAndConsumesItsGrant) {
  const std::string token = pick();
  dialogs->answer_path(Kind::save_file, tmp() / "out/ember");  // no extension: one is added
  fs::create_directories(tmp() / "out");
  auto converted = convert(request(token));
  ASSERT_TRUE(converted) << text_of(converted);
  const fs::path written = tmp() / "out/ember.qorlora";
  ASSERT_TRUE(fs::is_regular_file(written));
  // One event for each progress point: 2 before the factors, 210 for the factors and 6 after them.
  EXPECT_EQ(events.size(), 218u);
  // On success the error member is absent, not null, so find gives a null pointer.
  EXPECT_EQ(converted->find("installReviewError"), nullptr);
  const json::Value* review_token = converted->find("installReviewToken");
  ASSERT_TRUE(review_token && review_token->if_string()) << json::to_compact(*converted);
  auto review = reviews.take_lora_package_review(*review_token->if_string());
  ASSERT_TRUE(review) << text_of(review);
  EXPECT_EQ(review->package_path, written);
  // The digest the conversion reports equals that of the package held for review, which ties the
  // review to the file just written.
  EXPECT_EQ(json::Value(formats::lora_sha256_hex(review->package)), *converted->find("manifestSha256"));
  EXPECT_TRUE(admission_free());
  EXPECT_EQ(text_of(sources.take_lora_source_grant(token)), kExpired);

  // The same token again, after its conversion succeeded.
  EXPECT_EQ(text_of(convert(request(token))), kExpired);
}

TEST_F(ConversionCommands, ASecondConversionIsRefusedWhileOneRunsAndAFailureKeepsTheGrant) {
  const std::string token = pick();
  dialogs->answer_path(Kind::save_file, tmp() / "out/ember.qorlora");
  // Empty until the hook has run, so the ASSERT_TRUE further down also proves that the step was
  // reached.
  std::optional<Result<json::Value>> second;
  // The second convert runs inside the first one's step, while the admission is still held, so the
  // overlap does not hang on timing. It is refused before it reaches the step itself; otherwise
  // the hook would call itself again.
  const bool hooked = at_step("lora-conversion-converted", [&] { second.emplace(convert(request(token))); });
  if (!hooked) GTEST_SKIP() << "needs the step hook of a build with test hooks";
  // This failure is found after the converted step, so the nested call has happened by the time
  // the first conversion fails. The name after the @ is the request's loraId.
  services.site.settings.inherited.set("QOR_TEST_CONVERTER_MODE", "non-finite@ember-fire");
  EXPECT_EQ(text_of(convert(request(token))), "A converted LoRA factor contains a non-finite FP16 value.");
  ASSERT_TRUE(second);
  EXPECT_EQ(text_of(*second), "Another model or runtime maintenance operation is active.");
  EXPECT_FALSE(fs::exists(tmp() / "out/ember.qorlora"));
  EXPECT_TRUE(work_folders().empty());
  EXPECT_TRUE(admission_free());

  // The grant stays: the same token converts at once.
  conversion_step_action() = nullptr;
  services.site.settings.inherited.remove("QOR_TEST_CONVERTER_MODE");
  dialogs->answer_path(Kind::save_file, tmp() / "out/ember.qorlora");
  auto converted = convert(request(token));
  ASSERT_TRUE(converted) << text_of(converted);
  EXPECT_TRUE(converted->find("installReviewToken"));
}

}  // namespace
}  // namespace qor::test
