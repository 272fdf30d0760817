/*
 * Builds an error whose text carries the lead of its kind, so detail "read failed" under io
 * becomes "runtime broker I/O failed: read failed".
 */
#include "broker/protocol/broker_error.hpp"

namespace qor::broker {

Error broker_error(BrokerErrorKind kind, const std::string& detail) {
  switch (kind) {
    case BrokerErrorKind::broker:
    case BrokerErrorKind::manager: return Error(kind, detail);
    case BrokerErrorKind::io: return Error(kind, "runtime broker I/O failed: " + detail);
    case BrokerErrorKind::json: return Error(kind, "runtime broker JSON failed: " + detail);
    case BrokerErrorKind::protocol: return Error(kind, "runtime broker protocol failed: " + detail);
    case BrokerErrorKind::checkpoint: return Error(kind, "runtime broker checkpoint failed: " + detail);
  }
  // Reached only by a value that is no enumerator; it keeps the detail without a lead.
  return Error(kind, detail);
}

}  // namespace qor::broker
