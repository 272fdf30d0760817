/*
 * Each responder treats a non-empty sink as an answer still owed. Answering swaps the sink out
 * before calling it, so a sink that calls back in finds nothing left to send. A move passes the
 * debt on, and assigning over a responder that still owes an answer sends the fixed failure first.
 */
#include "app/shell/responder.hpp"

namespace qor::app::shell {

Responder::Responder(Sink sink) : sink_(std::move(sink)) {}

Responder::~Responder() {
  if (sink_) send({false, "The command ended without an answer."});
}

// A moved-from std::function is left in an unspecified state, so the source is nulled explicitly;
// otherwise its destructor could answer as well.
Responder::Responder(Responder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) send({false, "The command ended without an answer."});
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

void Responder::resolve(std::string json_text) { send({true, std::move(json_text)}); }

void Responder::reject(std::string message) { send({false, std::move(message)}); }

void Responder::send(Reply reply) {
  if (!sink_) return;
  Sink sink = std::exchange(sink_, nullptr);
  sink(std::move(reply));
}

MediaResponder::MediaResponder(Sink sink) : sink_(std::move(sink)) {}

MediaResponder::~MediaResponder() {
  if (sink_) respond(MediaResponse{500, {}, {}});
}

MediaResponder::MediaResponder(MediaResponder&& other) noexcept
    : sink_(std::exchange(other.sink_, nullptr)) {}

MediaResponder& MediaResponder::operator=(MediaResponder&& other) noexcept {
  if (this != &other) {
    if (sink_) respond(MediaResponse{500, {}, {}});
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

void MediaResponder::respond(MediaResponse response) {
  if (!sink_) return;
  Sink sink = std::exchange(sink_, nullptr);
  sink(std::move(response));
}

}  // namespace qor::app::shell
