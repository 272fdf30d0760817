#include "broker/protocol/broker_error.hpp"

namespace qor::broker {

std::string BrokerError::message() const {
  switch (kind) {
    case Kind::broker:
    case Kind::manager: return detail;
    case Kind::io: return "runtime broker I/O failed: " + detail;
    case Kind::json: return "runtime broker JSON failed: " + detail;
    case Kind::protocol: return "runtime broker protocol failed: " + detail;
    case Kind::checkpoint: return "runtime broker checkpoint failed: " + detail;
  }
  return detail;
}

}  // namespace qor::broker
