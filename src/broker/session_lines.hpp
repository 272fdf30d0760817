#pragma once
// The log lines about one uid's connections: the ones the server closes beyond the peer's bound of
// waiting ones, and the line each session ends with. A peer that reconnects as fast as its
// connections are closed, or whose sessions fail as soon as they begin, would write thousands of
// them a second. Each uid may write a burst of lines at once and then one a second; a line written
// after others were held back counts them ("… (57 more closed since the last such line)"), and
// only the latest held line is kept. Safe to use from the accept loop and the session threads.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "broker/broker_state.hpp"

namespace qor::broker {

class SessionLines {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{1};

  // burst: how many lines a uid that has been quiet may write at once.
  SessionLines(const BrokerState& state, std::uint32_t burst) : state_(state), burst_(burst < 1 ? 1 : burst) {}
  SessionLines(const SessionLines&) = delete;
  SessionLines& operator=(const SessionLines&) = delete;
  // What is still held is written when the server no longer needs this.
  ~SessionLines();

  // A line about a connection of uid: written now, or held until uid may write again.
  void write(uid_t uid, std::string line);

  // Writes the latest held line of each uid that may write again.
  void write_due(Clock::time_point now = Clock::now());

 private:
  struct Peer {
    std::uint32_t allowance;  // lines it may write now
    Clock::time_point refilled;
    std::optional<std::string> pending;  // the latest unwritten line
    std::uint64_t unwritten = 0;         // lines left unwritten, the pending one included
  };

  void refill(Peer& peer, Clock::time_point now) const;
  void emit(Peer& peer, const std::string& line, std::uint64_t others);

  const BrokerState& state_;
  const std::uint32_t burst_;
  std::mutex mutex_;
  std::map<uid_t, Peer> peers_;
};

}  // namespace qor::broker
