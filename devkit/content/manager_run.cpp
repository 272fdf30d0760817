/*
 * Drives the runtime manager as a child process and turns its JSON lines into an outcome or an
 * error. The installation builds its request with the broker's own functions and passes it to the
 * general runner, which writes it to a file, starts the manager and reads its output line by line.
 * The last line decides the result, together with the exit status. The installation then also
 * checks what the result says about the store before returning it.
 */
#include "content/manager_run.hpp"

#include <chrono>

#include "broker/protocol/manager_request.hpp"
#include "content/tool_run.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "platform/files/text_file.hpp"

namespace qor::devkit {
namespace fs = std::filesystem;

namespace {

// Six health probes of a second or less each, and the store's own work, with plenty of room.
constexpr std::chrono::seconds kManagerLimit{600};

// A missing member and one that is not a string both read as empty, so callers can compare with a
// literal without checking first. The view points into the given value and must not outlive it.
std::string_view string_member(const json::Value& v, std::string_view key) {
  const json::Value* member = v.find(key);
  return member && member->if_string() ? std::string_view(*member->if_string()) : std::string_view();
}

}  // namespace

Result<ManagerOutcome> run_manager(const fs::path& manager, const std::string& request, const fs::path& tmp) {
  const fs::path request_file = tmp / "manager-request.json";
  if (auto written = platform::write_text_file(request_file, request); !written) {
    return fail("could not write " + request_file.string() + ": " + written.error().message);
  }
  platform::Environment environment = platform::Environment::current();
  environment.set("TMPDIR", tmp.string());
  QOR_TRY(ToolOutput run, run_tool(manager, {}, std::move(environment), kManagerLimit, request_file));

  ManagerOutcome outcome;
  json::Value last;
  // Each pass takes the text up to the next line feed, or all of the rest when there is none. For
  // "a\nb" it takes "a", drops two characters, takes "b" and drops one. The two min calls keep a
  // last line without a line feed in range.
  for (std::string_view rest = run.output; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    auto line = json::parse(rest.substr(0, end));
    if (!line) return fail("the runtime manager wrote a line that is not JSON: " + line.error().message);
    // The message is copied into the outcome before the line is moved from, since string_member
    // returns only a view into it.
    if (string_member(*line, "type") == "progress") outcome.progress.emplace_back(string_member(*line, "message"));
    last = std::move(*line);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  // Only the last line can be the result. A result line followed by another line, or one with a
  // failing exit status, does not count as success.
  if (string_member(last, "type") == "result" && run.status.success() && last.find("result")) {
    outcome.result = *last.find("result");
    return outcome;
  }
  if (string_member(last, "type") == "error") {
    return fail("the runtime manager refused (" + std::string(string_member(last, "code")) +
                "): " + std::string(string_member(last, "message")));
  }
  return fail("the runtime manager failed (exit code " + std::to_string(run.status.code) +
              "): " + std::string(trim_unicode_white_space(lossy_utf8(run.error))));
}

Result<ManagerOutcome> install_baseline_into_new_store(const fs::path& manager, const fs::path& store_root,
                                                       std::string_view publisher_key, const fs::path& bundle,
                                                       std::string_view bundle_sha256,
                                                       const std::vector<std::string>& activation_order,
                                                       const fs::path& tmp) {
  json::Array order;
  for (const std::string& sha : activation_order) order.emplace_back(sha);
  json::Object action;
  action.push_back("type", "installBaselineBundle");
  action.push_back("baselinePath", bundle.string());
  action.push_back("expectedBaselineSha256", bundle_sha256);
  action.push_back("activationOrder", std::move(order));
  // The very request the broker would send, so the store is made as the broker's manager runs make it.
  const std::string request =
      broker::manager_request_text(broker::build_manager_request(action, store_root.string(), publisher_key));
  QOR_TRY(ManagerOutcome outcome, run_manager(manager, request, tmp));
  const json::Value* generation = outcome.result.find("generation");
  // The checks run from left to right, so the generation is dereferenced only once it is known to
  // be there and unsigned. A generation of 2 is refused, because a new store starts at 1.
  if (string_member(outcome.result, "activationDisposition") != "activated" || !generation ||
      !generation->if_unsigned() || *generation->if_unsigned() != 1) {
    return fail("the runtime manager did not activate the baseline as the store's first generation: " +
                json::to_compact(outcome.result));
  }
  return outcome;
}

}  // namespace qor::devkit
