#pragma once
// Private video grants: the page plays a saved video through "qor-media://localhost/<token>", and
// the token is a grant bound to one checked video name. Grants live in memory only, expire after
// twelve hours on the monotonic clock, and at most 64 exist at once.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::engine {

inline constexpr std::string_view kVideoMediaUrlPrefix = "qor-media://localhost/";
inline constexpr std::chrono::seconds kVideoGrantLifetime{43'200};
inline constexpr std::size_t kVideoGrantCapacity = 64;
inline constexpr std::string_view kVideoGrantStoreUnavailable = "The private video grant store is unavailable.";
inline constexpr std::string_view kVideoGrantInvalid = "The private video grant is invalid.";

// 64 hexadecimal digits of either case: the shape of a grant token.
bool is_video_grant_token(std::string_view text);

// What a scheme request finds for its token.
enum class GrantLookup {
  found,
  unavailable,  // the store's lock is broken
  revoked,      // no grant with that token (never issued, revoked, or removed)
  expired,      // older than the lifetime: removed now, so the next lookup reads revoked
};

class VideoGrantStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // clock: the monotonic clock that ages the grants; unset: steady_clock.
  explicit VideoGrantStore(Clock clock = {});
  VideoGrantStore(const VideoGrantStore&) = delete;
  VideoGrantStore& operator=(const VideoGrantStore&) = delete;

  // Checks the saved video name, then adds a grant for it: {token, url}. Expired grants go
  // first, then the oldest while more than 63 remain.
  Result<json::Value> issue_video_grant(std::string_view name);

  // {ok: true, revoked}: whether a grant with exactly this token (byte for byte) was removed.
  Result<json::Value> revoke_video_grant(std::string_view token);

  // The grant's video name when found. The lock is released before this returns, so the caller
  // never holds it across network traffic.
  GrantLookup find_video_grant(std::string_view token, std::string& name);

  std::size_t size();

 private:
  struct Grant {
    std::string name;
    std::chrono::steady_clock::time_point issued;
  };

  std::chrono::steady_clock::time_point now() const;

  Clock clock_;
  Guarded<std::map<std::string, Grant, std::less<>>> grants_;
};

}  // namespace qor::app::engine
