/*
 * Renders progress, results and errors as single JSON lines and writes them to the output
 * descriptor. The emit functions build a message, the encoder turns it into one string, and the
 * writer sends that string whole.
 */
#include "manager/messages.hpp"

#include "core/json_writer.hpp"
#include "platform/files/files.hpp"

namespace qor::manager {

Status ProgressWriter::write_line(std::string_view line) { return platform::write_all(fd_, line); }

std::string encode_manager_message(const ManagerMessage& message) {
  json::Writer w;
  // Members appear in the order of these calls, so moving a call changes the bytes of the line.
  // Sorting applies just to the value under "result".
  w.begin_object();
  w.key("format").string(kMessageFormat);
  w.key("formatVersion").u64(kMessageFormatVersion);
  if (const auto* p = std::get_if<ManagerMessage::Progress>(&message.body)) {
    w.key("type").string("progress");
    w.key("operation").string(p->operation);
    w.key("phase").string(p->phase);
    w.key("message").string(p->message);
  } else if (const auto* r = std::get_if<ManagerMessage::Outcome>(&message.body)) {
    w.key("type").string("result");
    w.key("result").value(r->result, json::KeyOrder::sorted);
  } else {
    // A further alternative added to the variant would land here and make std::get throw, so it
    // needs a branch of its own above.
    const auto& e = std::get<Error>(message.body);
    w.key("type").string("error");
    w.key("code").string(manager_error_code(e));
    w.key("message").string(e.message);
  }
  w.end_object();
  std::string line = std::move(w).take();
  // JSON escapes line feeds inside strings, so a reader can split the stream at this one.
  line.push_back('\n');
  return line;
}

Status write_manager_message(ProgressWriter& writer, const ManagerMessage& message) {
  return writer.write_line(encode_manager_message(message));
}

Status emit_progress(ProgressWriter& writer, std::string_view operation, std::string_view phase,
                     std::string_view message) {
  auto written = write_manager_message(writer, ManagerMessage::progress(operation, phase, message));
  // Wrapping the platform error here gives the failure the code "ioFailed".
  if (!written) return fail(io_failed(written.error()));
  return {};
}

Status emit_baseline_progress(ProgressWriter& writer, std::string_view operation, BaselinePhase phase,
                              std::string_view message) {
  return emit_progress(writer, operation, phase.word(), message);
}

}  // namespace qor::manager
