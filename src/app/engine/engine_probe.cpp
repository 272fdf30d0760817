/*
 * Asks whether an engine is there and whether it is the right one. check_engine_ready builds on
 * fetch_engine_status, which sends the credential over HTTP and folds most failures into an empty
 * probe, and then applies the status rules. engine_port_accepts needs no credential and tells only
 * whether a TCP connection is taken.
 */
#include "app/engine/engine_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "app/engine/http_exchange.hpp"
#include "app/engine/session_credential.hpp"
#include "core/json_reader.hpp"
#include "platform/fd.hpp"

namespace qor::app::engine {

std::string EngineContact::base_address() const { return "http://127.0.0.1:" + std::to_string(port); }

Result<std::string> EngineContact::session() const {
  // An empty function would throw when called, so a missing credential becomes an ordinary error.
  if (!credential) return fail(std::string(kNoSessionCredential));
  return credential();
}

StatusProbe fetch_engine_status(const EngineContact& contact) {
  StatusProbe probe;
  auto token = contact.session();
  if (!token) return probe;
  auto exchange = detail::HttpExchange::create(kProbeTimeout, kProbeConnectTimeout);
  if (!exchange) return probe;
  exchange->set_target("GET", contact.base_address() + "/api/status");
  exchange->add_header("X-Qor-Session: " + *token);
  detail::ExchangeResult result = exchange->perform();
  // Kept apart from the other failures: the probe then counts as answered and foreign although it
  // holds no status.
  if (result.outcome == detail::Outcome::refused) {
    probe.foreign_listener = true;
    return probe;
  }
  if (result.outcome != detail::Outcome::replied || result.status < 200 || result.status > 299) return probe;
  // With a repeated member the last one counts, so {"status":"busy","status":"idle"} reads as
  // idle.
  auto status = json::parse(result.body, {.duplicates = json::DuplicateKeys::keep_last});
  if (status) probe.status = std::move(status).value();
  return probe;
}

std::optional<EngineStatus> check_engine_ready(const EngineContact& contact, std::string_view build_id) {
  StatusProbe probe = fetch_engine_status(contact);
  // The presence test comes first because both checks after it dereference the status.
  if (!probe.status || !validate_engine_status(*probe.status) || !engine_build_id_matches(*probe.status, build_id)) {
    return std::nullopt;
  }
  return std::move(probe.status);
}

bool engine_port_accepts(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  // A non-blocking connect normally reports EINPROGRESS; any other error is final.
  if (errno != EINPROGRESS) return false;
  pollfd waiting{fd.get(), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, static_cast<int>(kPortConnectTimeout.count()));
  } while (ready < 0 && errno == EINTR);
  // Zero means the time-out passed, and a negative value means poll itself failed.
  if (ready != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  // A socket also becomes writable when its connect has failed, so SO_ERROR decides between the
  // two.
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace qor::app::engine
