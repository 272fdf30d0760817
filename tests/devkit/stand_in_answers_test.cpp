// Every JSON route of the stand-in engine answers as the record of the command that passes its
// reply on: the engine is run as a real process and led through a queue, saved media, uploads,
// style images, the prompt assistant and the storage policy, so that lists and maps hold values
// for the check to look into.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "app/engine/request_link.hpp"
#include "app/shell/command_table.hpp"
#include "core/json_reader.hpp"
#include "core/random.hpp"
#include "support/stand_in_engine.hpp"
#include "support/temp_dir.hpp"
#include "testhooks/answer_check.hpp"

namespace qor::devkit {
namespace {

using app::engine::EngineEndpoint;
using app::engine::EngineLink;
using app::engine::EngineRequest;
using app::engine::HttpMethod;

// Request bodies in this file are written as JSON text and parsed here with no error path, so the
// text must be valid JSON. The callers splice tokens, names and paths between the literals without
// escaping them, so those values must hold no quote or backslash.
json::Value object(std::string_view text) { return json::parse(text).value(); }

// A null result means that the command table has no shape of that name; expect_answer reports this
// as a failure of the test before it would use the pointer.
const app::shell::CommandShape* find_command(std::string_view name) {
  for (const app::shell::CommandShape& shape : app::shell::command_table()) {
    if (shape.name == name) return &shape;
  }
  return nullptr;
}

// The fixture runs one engine process for a test and talks to it over link_. The get, post and
// query helpers all end in expect_answer, which checks the reply against the command's shape and
// notes the command's name in answered_. The test compares that set with the full list at its end.
class StandInAnswers : public ::testing::Test {
 protected:
  // An empty base address is taken as a failed start. The assertion is fatal, and googletest does
  // not run the test body after a fatal failure in SetUp, so no request is sent to an engine that
  // is not there.
  void SetUp() override { ASSERT_FALSE(engine_.base().empty()); }

  // The reply of the route, which must keep to the record the command answers with.
  json::Value expect_answer(std::string_view command, const Result<json::Value>& reply) {
    // The expectations below are shared by all commands, so a failure's own line says nothing
    // about which request went wrong. The trace adds the command's name.
    SCOPED_TRACE(std::string(command));
    // The name is noted before the reply is judged, so a command whose reply fails its check still
    // counts as asked. The comparison at the end of the test then speaks only of commands that
    // were not sent, or not listed.
    answered_.insert(std::string(command));
    const app::shell::CommandShape* shape = find_command(command);
    EXPECT_TRUE(shape) << command;
    EXPECT_TRUE(reply) << reply.error().message;
    // EXPECT does not leave the function, so both values are tested again before they are
    // dereferenced. The caller gets a default value in place of the reply.
    if (!shape || !reply) return json::Value();
    // The shape comes from the shell's own command table, so a change to a command's record is
    // checked here without a second copy of the record in the test.
    const Status checked = testhooks::check_answer(*shape, *reply);
    EXPECT_TRUE(checked) << checked.error().message;
    return *reply;
  }

  // The command and the endpoint are passed separately and nothing ties them together but the
  // check of the reply, so a new call must pair them as the command itself does.
  json::Value get(std::string_view command, EngineEndpoint endpoint) {
    return expect_answer(command, link_.request({endpoint, HttpMethod::get}));
  }
  // The confirm text fills the last field of the request. The test gives it when it deletes media,
  // discards an upload, or activates or rolls back a storage policy, and leaves it empty for the
  // other posts.
  json::Value post(std::string_view command, EngineEndpoint endpoint, std::string_view body,
                   std::optional<std::string> confirm = std::nullopt) {
    return expect_answer(command, link_.request({endpoint, HttpMethod::post, object(body), std::move(confirm)}));
  }
  json::Value query(std::string_view command, EngineEndpoint endpoint, std::string_view key, std::string_view value) {
    return expect_answer(command, link_.get_json(endpoint, key, value));
  }

  json::Value status() { return get("get_generation_status", EngineEndpoint::status); }

  // The status once the engine has stopped working.
  json::Value status_when_idle() {
    // Up to 600 polls with 50 ms of sleep after each give the queue at least 30 seconds to finish.
    // Each poll goes through status(), so the states that the engine passes through on the way are
    // checked against the record as well.
    for (int i = 0; i < 600; ++i) {
      json::Value now = status();
      const std::string state = text(now, "status");
      // A settled status is not enough on its own: workerActive must also be present and false. A
      // reply that says "complete" while the worker is still active, or that lacks the key, leads
      // to another poll.
      const bool settled = state == "idle" || state == "complete" || state == "cancelled" || state == "failed";
      if (settled && now.find("workerActive") && *now.find("workerActive") == json::Value(false)) return now;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the stand-in engine never finished its queue";
    return json::Value();
  }

  // A missing key and a value that is not a string both give an empty string, so a caller that
  // needs the value has to test for empty, as the folder lookup below does.
  static std::string text(const json::Value& value, std::string_view key) {
    const json::Value* found = value.find(key);
    return found && found->if_string() ? *found->if_string() : std::string();
  }

  // The order of these members matters, since C++ initialises them as declared: the folder and the
  // token exist before engine_ is given them, and engine_ exists before link_ asks for its base
  // address. Destruction runs the other way, so the engine object goes before its folder does.
  test::TempDir tmp_;
  std::string token_ = *random_hex_token(32);
  // The selection as the desktop program hands it to the engine it launches.
  test::StandInEngineProcess engine_{
      tmp_, token_,
      R"({"capabilities":{"qor-service-core@1":"/var/lib/aiqorvane/rv/r/runtimes/a/payload/python/python.exe"},)"
      R"("fingerprint":")" + std::string(64, 'f') + R"(","format":"qor-runtime-selection","formatVersion":2,)"
      R"("registryGeneration":3,"schedulerFingerprint":""})"};
  // The link asks for the credential through a callback, which hands out the same token that the
  // engine process was started with. The callback captures this, so the link must not outlive the
  // fixture.
  EngineLink link_{{.base_address = engine_.base(), .credential = [this] { return Result<std::string>(token_); }}};
  std::set<std::string> answered_;
};

// The steps form one chain and cannot be reordered freely: ids, tokens and names out of earlier
// replies go into later requests. Lists are filled before they are read, because an empty list
// would give the record check no entry to look into.
TEST_F(StandInAnswers, EveryRouteAnswersAsTheRecordOfItsCommand) {
  // A style analysis takes the stand-in seconds: it runs beside everything else.
  const std::string reference = std::string("\x89PNG\r\n\x1a\n", 8) + "reference";
  // The reference is the eight-byte PNG signature followed by a plain word. Its token serves the
  // analysis alone; the upload that is saved as a style image and discarded further down has a
  // token of its own.
  const json::Value first_upload =
      expect_answer("upload_clipboard_image", link_.upload_image_bytes(EngineEndpoint::upload_image, reference));
  // The thread calls link_ directly and not through post, so that answered_ and the expectations
  // are touched by the main thread alone. The reply is judged later, where the future is read. The
  // lambda holds references to first_upload and the fixture, which both outlive the future.
  auto analysis = std::async(std::launch::async, [&] {
    return link_.request({EngineEndpoint::assistant_analyze_image, HttpMethod::post,
                          object(R"({"token":")" + text(first_upload, "token") + R"(","analyzer":"caption"})")});
  });

  // Idle, before anything ran.
  status();
  get("get_models", EngineEndpoint::models);
  get("get_style_engines", EngineEndpoint::style_engines);
  get("get_privacy_controls", EngineEndpoint::privacy_controls);
  post("set_privacy_controls", EngineEndpoint::privacy_controls, R"({"blurAllPreviews":true})");
  get("get_storage_policy", EngineEndpoint::storage_policy);

  // A queue at work: a running batch, a second one waiting behind it, moved and cancelled.
  const json::Value first =
      post("start_generation", EngineEndpoint::generate, R"({"model":"qor-sketch","prompt":"dunes","imageCount":2})");
  // This batch is there to be moved and cancelled. It uses another model than the first one, so
  // the folder search by model further down cannot pick up anything of this batch.
  const json::Value second =
      post("start_generation", EngineEndpoint::generate, R"({"model":"qor-gradient","prompt":"tide","steps":1})");
  const json::Value running = status();
  // The status must show queued items at this moment; with an empty queue, the shape of an item
  // would go unchecked.
  EXPECT_FALSE(running.find("queueItems")->if_array()->empty());
  post("queue_run_next", EngineEndpoint::queue_run_next, R"({"index":1,"runNext":true})");
  // The queue is paused while the second batch is cancelled, and the status between the two
  // requests puts the paused state through the check as well.
  post("pause_generation", EngineEndpoint::pause, "{}");
  status();
  // The id comes from the reply to the second start, so the cancel hits that batch. The first one
  // is left to finish and supplies the gallery, the run and the folder used below.
  const std::string waiting = *second.find("queueItemIds")->if_array()->front().if_string();
  post("cancel_queue_item", EngineEndpoint::cancel_queue_item, R"({"queueItemId":")" + waiting + R"("})");
  post("resume_generation", EngineEndpoint::resume, "{}");
  // The runs, folders and history that follow need the saved images of the first batch, so the
  // test waits for the worker to stop before it asks for them.
  const json::Value finished = status_when_idle();
  EXPECT_FALSE(finished.find("gallery")->if_array()->empty());
  EXPECT_FALSE(finished.find("terminalOutcomes")->if_array()->empty());
  // Both requests are sent when the queue has already finished: a cancel or a retry with nothing
  // to act on must still answer with the command's full record.
  post("cancel_generation", EngineEndpoint::cancel, "{}");
  post("retry_recovered_queue", EngineEndpoint::retry_recovered_queue, "{}");

  // The runs and saved images of the finished batch.
  const json::Value runs = get("get_runs", EngineEndpoint::runs);
  // The run is named by the reply that started the batch and not by an entry of the list, so
  // pinning does not depend on the order of the runs.
  const std::string run_id = text(first, "runId");
  post("set_run_state", EngineEndpoint::run_state, R"({"runId":")" + run_id + R"(","pinned":true})");
  const json::Value folders = get("get_archive_folders", EngineEndpoint::folders);
  std::string folder;
  // The folder name is looked up by model and not built here, so the test does not rely on how the
  // engine names its folders. When no entry matches, folder stays empty and the assertion below
  // ends the test.
  for (const json::Value& entry : *folders.find("folders")->if_array()) {
    if (text(entry, "model") == "qor-sketch") folder = text(entry, "folder");
  }
  ASSERT_FALSE(folder.empty()) << "the batch's images have a folder";
  const json::Value history = query("get_archive_history", EngineEndpoint::history, "folder", folder);
  // This has to be a fatal assertion: the next line takes the front of the array, which is
  // undefined for an empty one.
  ASSERT_FALSE(history.find("images")->if_array()->empty());
  const std::string image = text(history.find("images")->if_array()->front(), "name");
  query("get_image_metadata", EngineEndpoint::image_metadata, "name", image);
  post("set_image_reviewed", EngineEndpoint::image_review, R"({"name":")" + image + R"(","reviewed":true})");
  post("clear_reviewed_runs", EngineEndpoint::clear_reviewed_runs, "{}");
  post("set_model_preferences", EngineEndpoint::model_prefs, R"({"model":"qor-sketch","favorite":true})");
  const json::Value covered = post("set_image_preview_state", EngineEndpoint::set_preview_state,
                                   R"({"name":")" + image + R"(","previewState":"covered"})");
  // From here on the image goes by the name in the reply, not by the one that was asked for.
  // Reading the file, using it from the library and the delete near the end all take covered_name.
  const std::string covered_name = text(covered, "name");

  // Uploads, from the saved image's own bytes; style images and their analysis from an upload.
  const std::string png = test::read_file(tmp_ / "data/media" / covered_name);
  const json::Value upload = expect_answer("upload_clipboard_image", link_.upload_image_bytes(EngineEndpoint::upload_image, png));
  const std::string upload_token = text(upload, "token");
  post("use_library_image", EngineEndpoint::use_library_image, R"({"name":")" + covered_name + R"("})");
  const json::Value style = post("save_style_image", EngineEndpoint::style_save,
                                 R"({"token":")" + upload_token + R"(","text":"harbour","engine":"tagger"})");
  const json::Value style_folders = get("get_style_folders", EngineEndpoint::style_folders);
  ASSERT_FALSE(style_folders.find("folders")->if_array()->empty());
  query("get_style_history", EngineEndpoint::style_history, "folder",
        text(style_folders.find("folders")->if_array()->front(), "folder"));
  const std::string style_name = text(style, "name");
  query("get_style_image_metadata", EngineEndpoint::style_image_metadata, "name", style_name);
  const json::Value style_covered = post("set_style_preview_state", EngineEndpoint::style_set_preview_state,
                                         R"({"name":")" + style_name + R"(","previewState":"covered"})");
  // The delete takes the name out of the reply that covered the style image, and comes after the
  // folder, history and metadata requests that need the image to be there.
  post("delete_style_image", EngineEndpoint::style_delete, R"({"name":")" + text(style_covered, "name") + R"("})",
       "X-Qor-Image-Delete");
  // Reading the future blocks until the analysis has answered. The cancel comes after it, so it
  // cannot cut short the analysis whose record is checked here, and is itself answered with that
  // analysis done.
  expect_answer("analyze_style_image", analysis.get());
  post("cancel_style_analysis", EngineEndpoint::analyze_cancel, "{}");
  post("discard_uploaded_image", EngineEndpoint::discard_upload, R"({"token":")" + upload_token + R"("})",
       "X-Qor-Upload-Discard");

  // The prompt assistant and a refine loop through each of its steps.
  post("assist_prompt", EngineEndpoint::assistant_prompt,
       R"({"action":"improve","prompt":"dunes","requestId":"request-0123456789","models":["qor-sketch"]})");
  // Starting and cancelling assistance share one endpoint, and the body tells them apart:
  // cancelRequestId takes the place of the action and the prompt. The id is the one that the
  // request above was sent with.
  post("cancel_prompt_assistance", EngineEndpoint::assistant_prompt, R"({"cancelRequestId":"request-0123456789"})");
  const json::Value loop = post("start_assistant_loop", EngineEndpoint::assistant_loop_start,
                                R"({"assistantModelId":"a","tracks":[{"model":"qor-sketch","prompt":"dunes"}]})");
  // The loop's session and track ids are taken from the start reply, since the state, accept and
  // stop requests below name them. The history is cleared last, once no later step needs the
  // session.
  const std::string session = text(*loop.find("loop"), "sessionId");
  const std::string track = text(loop.find("loop")->find("tracks")->if_array()->front(), "trackId");
  post("get_latest_assistant_loop", EngineEndpoint::assistant_loop_latest, "{}");
  post("get_assistant_loop", EngineEndpoint::assistant_loop_state, R"({"sessionId":")" + session + R"("})");
  post("accept_assistant_revision", EngineEndpoint::assistant_loop_accept,
       R"({"sessionId":")" + session + R"(","trackId":")" + track + R"(","prompt":"dunes at dusk"})");
  post("stop_assistant_loop", EngineEndpoint::assistant_loop_stop, R"({"sessionId":")" + session + R"(","afterImage":false})");
  post("clear_private_history", EngineEndpoint::assistant_loop_clear, "{}");

  // The sample video.
  const std::string video = "qor-motion/samples/stand-in.mp4";
  query("get_video_metadata", EngineEndpoint::video_metadata, "name", video);
  post("set_video_reviewed", EngineEndpoint::video_review, R"({"name":")" + video + R"(","reviewed":true})");
  const json::Value video_covered = post("set_video_preview_state", EngineEndpoint::set_video_preview_state,
                                         R"({"name":")" + video + R"(","previewState":"covered"})");
  post("delete_video", EngineEndpoint::delete_video, R"({"name":")" + text(video_covered, "name") + R"("})",
       "X-Qor-Video-Delete");

  // The storage policy: tested, activated and rolled back.
  const std::string root = (tmp_ / "chosen").string();
  // The folder is created before its path goes into the policy, so that the test and the
  // activation below name a location that exists.
  std::filesystem::create_directories(root);
  const std::string policy = R"({"version":2,"mode":"selected-location","storageRoot":")" + root +
                             R"(","lockOnDisconnect":false,"shieldOnDisconnect":true,"mirrorMode":"off","mirrorRoot":null})";
  // The same policy text is first tested and then activated. The policy is read back between
  // activation and rollback, so the record is checked with a chosen location as well as in the
  // state that the engine started in.
  post("test_storage_policy", EngineEndpoint::storage_policy_test, policy);
  post("activate_storage_policy", EngineEndpoint::storage_policy_activate, policy, "X-Qor-Storage-Change");
  get("get_storage_policy", EngineEndpoint::storage_policy);
  post("rollback_storage_policy", EngineEndpoint::storage_policy_rollback, "{}", "X-Qor-Storage-Change");

  // The image was saved before the storage policy was changed, so its delete waits until the
  // rollback has been requested.
  post("delete_image", EngineEndpoint::delete_image, R"({"name":")" + covered_name + R"("})", "X-Qor-Image-Delete");
  post("clear_generation_queue", EngineEndpoint::clear_queue, "{}");
  status();

  // Every command whose answer is a JSON reply of the engine was asked.
  const std::set<std::string> forwarding = {
      "accept_assistant_revision", "activate_storage_policy", "analyze_style_image", "assist_prompt",
      "cancel_generation", "cancel_prompt_assistance", "cancel_queue_item", "cancel_style_analysis",
      "clear_generation_queue", "clear_private_history", "clear_reviewed_runs", "delete_image",
      "delete_style_image", "delete_video", "discard_uploaded_image", "get_archive_folders", "get_archive_history",
      "get_assistant_loop", "get_generation_status", "get_image_metadata", "get_latest_assistant_loop",
      "get_models", "get_privacy_controls", "get_runs", "get_storage_policy", "get_style_engines",
      "get_style_folders", "get_style_history", "get_style_image_metadata", "get_video_metadata",
      "pause_generation", "queue_run_next", "resume_generation", "retry_recovered_queue", "rollback_storage_policy",
      "save_style_image", "set_image_preview_state", "set_image_reviewed", "set_model_preferences",
      "set_privacy_controls", "set_run_state", "set_style_preview_state", "set_video_preview_state",
      "set_video_reviewed", "start_assistant_loop", "start_generation", "stop_assistant_loop",
      "test_storage_policy", "upload_clipboard_image", "use_library_image"};
  // The sets must be equal, so the comparison fails in both directions: for a listed command that
  // was not asked, and for one that was asked but is not listed. A new forwarding command needs a
  // request above and its name in the list.
  EXPECT_EQ(answered_, forwarding);
  (void)runs;
}

}  // namespace
}  // namespace qor::devkit
