#pragma once
// How the supervisor looks at the engine's port: a short status probe that carries the session
// credential (only to a listener of this user), and a bare TCP connect.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/engine/engine_status.hpp"
#include "core/result.hpp"

namespace qor::app::engine {

inline constexpr std::uint16_t kEnginePort = 7866;
inline constexpr std::chrono::milliseconds kProbeConnectTimeout{350};
inline constexpr std::chrono::milliseconds kProbeTimeout{700};
inline constexpr std::chrono::milliseconds kPortConnectTimeout{250};

// Where the engine listens and the credential its requests carry.
struct EngineContact {
  std::uint16_t port = kEnginePort;
  // The session credential, handed in by whoever builds the contact; unset: none, as when the
  // local data folder is unknown.
  std::function<Result<std::string>()> credential{};

  // "http://127.0.0.1:<port>"
  std::string base_address() const;
  Result<std::string> session() const;
};

// What one status probe found.
struct StatusProbe {
  // A 2xx reply whose body is JSON.
  std::optional<EngineStatus> status;
  // The port's listener belongs to another user: nothing was sent to it.
  bool foreign_listener = false;

  bool answered() const { return status.has_value() || foreign_listener; }
  // Answered, but not by this application: another user's listener, or a status whose
  // `application` is not the bundle identifier.
  bool foreign() const { return foreign_listener || (status && !is_this_application(*status)); }
};

// GET /api/status with X-Qor-Session only, 350 ms to connect and 700 ms in all. Every failure
// (credential, client, connection, time-out, non-2xx, body not JSON) is an empty probe.
StatusProbe fetch_engine_status(const EngineContact& contact);

// A probed status that passes validate_engine_status and matches build_id, or none.
std::optional<EngineStatus> check_engine_ready(const EngineContact& contact, std::string_view build_id);

// A TCP connection to 127.0.0.1:port succeeds within 250 ms; it is closed at once.
bool engine_port_accepts(std::uint16_t port);

}  // namespace qor::app::engine
