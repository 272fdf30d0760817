#pragma once
// The log lines for connections the server closes beyond their peer's bound of waiting ones. A
// peer that reconnects as fast as its connections are closed would write thousands of them a
// second: each uid gets one line a second at most, and a line counts the closures that went
// unwritten since the one before it ("… (57 more closed since the last such line)").
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "broker/broker_state.hpp"

namespace qor::broker {

class ExcessLines {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{1};

  explicit ExcessLines(const BrokerState& state) : state_(state) {}
  ExcessLines(const ExcessLines&) = delete;
  ExcessLines& operator=(const ExcessLines&) = delete;
  // What is still unwritten is written when the server stops serving.
  ~ExcessLines() { write_due(Clock::time_point::max()); }

  // A connection of uid was closed: line is written now, or held until that uid's second is over.
  void closed(uid_t uid, std::string line);

  // Writes the latest held line of each uid whose second is over.
  void write_due(Clock::time_point now = Clock::now());

 private:
  struct Peer {
    std::optional<Clock::time_point> written;
    std::optional<std::string> pending;  // the latest unwritten line
    std::uint64_t unwritten = 0;          // lines left unwritten, the pending one included
  };

  void write(Peer& peer, const std::string& line, std::uint64_t others, Clock::time_point now);

  const BrokerState& state_;
  std::map<uid_t, Peer> peers_;
};

}  // namespace qor::broker
