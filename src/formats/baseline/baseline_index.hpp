#pragma once
// The index of a baseline bundle ("qorbaseline/index.json"): which runtimes the bundle holds.
// Unsigned; accepted only in its canonical compact form, then checked for form and order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/archive/bundle_error.hpp"

namespace qor::formats {

struct BaselineReceiptIndex {
  std::string runtime_id;
  std::string runtime_version;
  std::string manifest_sha256;
  bool operator==(const BaselineReceiptIndex&) const = default;
};

struct BaselineIndex {
  std::string format;
  std::uint32_t format_version = 0;
  std::vector<BaselineReceiptIndex> receipts;
  bool operator==(const BaselineIndex&) const = default;
};

inline constexpr std::size_t kMaxBaselineIndexBytes = 65536;
inline constexpr std::size_t kMaxBaselineReceipts = 16;

Result<BaselineIndex> read_baseline_index(std::string_view bytes);
std::string encode_baseline_index(const BaselineIndex& index);
Status validate_baseline_index(const BaselineIndex& index);

}  // namespace qor::formats
