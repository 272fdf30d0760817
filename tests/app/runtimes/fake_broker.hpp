#pragma once
// A broker stand-in on a temporary socket: each connection's first frame is the request, and the
// next scripted session answers it on a thread of its own, so a cancel can arrive on a second
// connection while the first one is still being answered.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/runtimes/broker_connection.hpp"
#include "broker/protocol/frame.hpp"
#include "core/json_writer.hpp"
#include "platform/socket/local_socket.hpp"
#include "support/json_text.hpp"

namespace qor::test {

// The server's side of one connection.
class BrokerPeer {
 public:
  BrokerPeer(platform::UniqueFd fd, std::string request) : socket_(std::move(fd)), request_(std::move(request)) {}

  const std::string& request() const { return request_; }
  std::string request_id() const { return *parse_json(request_).find("requestId")->if_string(); }

  void send_frame(std::string_view body) { (void)broker::write_broker_frame(socket_, body, SIZE_MAX); }
  // A frame with a raw length field, for lengths the writer refuses.
  void send_length(std::uint32_t length) {
    std::string header;
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    (void)socket_.write_all(header);
  }
  void send_payload(std::string_view payload, std::string id = {}) {
    if (id.empty()) id = request_id();
    send_frame(R"({"format":"qor-runtime-broker-message","formatVersion":1,"requestId":")" + id +
               R"(","payload":)" + std::string(payload) + "}");
  }
  void progress(std::string_view operation, std::string_view phase, std::string_view message = "Working") {
    json::Writer w;
    w.begin_object().key("format").string("qorruntime-manager-message").key("formatVersion").u64(1);
    w.key("type").string("progress").key("operation").string(operation).key("phase").string(phase);
    w.key("message").string(message).end_object();
    send_payload(w.text());
  }
  void result(std::string_view result_json) {
    send_payload(R"({"format":"qorruntime-manager-message","formatVersion":1,"type":"result","result":)" +
                 std::string(result_json) + "}");
  }
  void error(std::string_view code, std::string_view message) {
    json::Writer w;
    w.begin_object().key("format").string("qorruntime-manager-message").key("formatVersion").u64(1);
    w.key("type").string("error").key("code").string(code).key("message").string(message).end_object();
    send_payload(w.text());
  }
  // Waits until the client closes its end.
  void wait_for_close() {
    char byte;
    while (true) {
      auto n = socket_.read(std::span<char>(&byte, 1));
      if (!n || *n == 0) return;
    }
  }

 private:
  app::runtimes::BrokerSocket socket_;
  std::string request_;
};

class FakeBroker {
 public:
  using Session = std::function<void(BrokerPeer&)>;

  explicit FakeBroker(std::filesystem::path socket) : socket_(std::move(socket)) {
    auto listener = platform::LocalSocketListener::bind(socket_, {::geteuid(), ::getegid(), 0600});
    EXPECT_TRUE(listener) << (listener ? "" : listener.error().message);
    if (!listener) return;
    listener_.emplace(std::move(*listener));
    server_ = std::thread([this] { serve(); });
  }
  ~FakeBroker() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    for (std::thread& session : sessions_) session.join();
  }

  // Answers the next connection.
  void then(Session session) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(session));
  }
  // The first frame of each connection so far, in order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd entry{listener_->fd(), POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      auto accepted = listener_->accept();
      if (!accepted || !*accepted) continue;
      platform::UniqueFd fd = std::move(**accepted);
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
      sessions_.emplace_back([this, fd = std::move(fd)]() mutable { answer(std::move(fd)); });
    }
  }
  void answer(platform::UniqueFd fd) {
    app::runtimes::BrokerSocket reader(platform::UniqueFd(::dup(fd.get())));
    auto request = broker::read_broker_frame(reader, broker::kMaxBrokerFrameBytes);
    Session session;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request ? *request : std::string());
      if (!scripts_.empty()) {
        session = std::move(scripts_.front());
        scripts_.pop_front();
      }
    }
    BrokerPeer peer(std::move(fd), request ? *request : std::string());
    if (session && request) session(peer);
  }

  std::filesystem::path socket_;
  std::optional<platform::LocalSocketListener> listener_;
  std::atomic<bool> stop_{false};
  std::thread server_;
  std::vector<std::thread> sessions_;  // touched by the server thread alone until it is joined
  std::mutex mutex_;
  std::deque<Session> scripts_;
  std::vector<std::string> requests_;
};

}  // namespace qor::test
