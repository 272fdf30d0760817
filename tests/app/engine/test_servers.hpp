#pragma once
// Small loopback servers for the engine link's tests: one that answers with forged replies
// (cpp-httplib), one that takes connections and never answers, and a port with nothing on it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor::app::engine::forge {

// What a forged engine saw of one request.
struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class ForgedEngine {
 public:
  ForgedEngine() {
    // Each reply closes its connection: a kept one would hold the server's stop for seconds.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.method, req.target, req.headers, req.body});
    });
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs: wait for it, or a quick test would hang.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ForgedEngine() {
    server_.stop();
    thread_.join();
  }

  httplib::Server& server() { return server_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void clear_seen() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

// A loopback socket bound to a free port; listening, it queues connections it never accepts.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (listen) {
      EXPECT_EQ(::listen(fd_, 16), 0);
    }
  }
  ~LoopbackSocket() { close(); }
  int fd() const { return fd_; }
  // Wakes a thread blocked in accept on this socket.
  void shutdown() { ::shutdown(fd_, SHUT_RDWR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Answers every connection with the same raw bytes, whatever was asked, then closes it: for
// replies no well-behaved server would send.
class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply) : socket_(true), reply_(std::move(reply)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RawReplyServer() {
    socket_.shutdown();
    thread_.join();
  }
  std::string base() const { return socket_.base(); }
  std::uint16_t port() const { return socket_.port(); }

 private:
  void serve() {
    while (true) {
      int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      (void)::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  LoopbackSocket socket_;
  std::string reply_;
  std::thread thread_;
};

// A port on which nothing listens: connections to it are refused.
inline std::string refused_base() {
  LoopbackSocket socket(false);
  return socket.base();  // closed again when it goes out of scope
}

}  // namespace qor::app::engine::forge
