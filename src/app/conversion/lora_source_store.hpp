#pragma once
// The sources picked for conversion, kept in memory under random tokens so that the page names a
// source only by its token: the path, digest, size and inspection never leave the process. At
// most 8 grants, each for 7,200 s on the monotonic clock; never written to disk.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/conversion/converted_package.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"

namespace qor::app::conversion {

using LoraSourceClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kLoraSourceLifetime{7200};
inline constexpr std::size_t kMaxLoraSourceGrants = 8;
inline constexpr std::string_view kLoraSourceStoreUnavailable = "The private LoRA source store is unavailable.";
inline constexpr std::string_view kLoraSourceTokenMalformed = "Choose the LoRA safetensors source again.";
inline constexpr std::string_view kLoraSourceGrantExpired = "The private LoRA source grant expired. Choose it again.";

// The grant of an inspection: its `sha256` when a string, else empty; its `bytes` when an
// unsigned integer, else 0.
LoraSourceGrant lora_source_grant(std::filesystem::path source_path, json::Value inspection);

class LoraSourceStore {
 public:
  explicit LoraSourceStore(std::function<LoraSourceClock::time_point()> now = LoraSourceClock::now)
      : now_(std::move(now)) {}

  LoraSourceClock::time_point now() const { return now_(); }

  // Purges, then stores the grant under the token as created at `created`.
  Status store_lora_source_grant(std::string token, LoraSourceGrant grant, LoraSourceClock::time_point created);

  // A copy of the grant, which stays stored. The token must be 64 hexadecimal digits of either
  // case (checked before the lock); it is then looked up exactly, after a purge.
  Result<LoraSourceGrant> take_lora_source_grant(std::string_view token);

  // Drops the token's grant, if any; false when the store's lock is broken (nothing happens).
  bool remove_lora_source_grant(std::string_view token);

  // Marks the store's lock broken, as a holder that failed while holding it would.
  void mark_broken() { grants_.mark_broken(); }

 private:
  struct Stored {
    LoraSourceGrant grant;
    LoraSourceClock::time_point created;
  };
  using Grants = std::map<std::string, Stored, std::less<>>;

  // Drops expired grants (older than 7,200 s), then the oldest while 8 or more remain.
  void purge_lora_source_grants(Grants& grants) const;

  std::function<LoraSourceClock::time_point()> now_;
  Guarded<Grants> grants_;
};

}  // namespace qor::app::conversion
