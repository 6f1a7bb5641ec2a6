/*
 * Maps each error code to a fixed name; the views point to string literals, so they stay valid for
 * the whole run.
 */
#include "lib/result.hpp"

namespace vkcm {

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::Failed: return "Failed";
    case ErrorCode::BadInput: return "BadInput";
    case ErrorCode::NotFound: return "NotFound";
    case ErrorCode::Network: return "Network";
    case ErrorCode::Refused: return "Refused";
    case ErrorCode::Checksum: return "Checksum";
    case ErrorCode::Disk: return "Disk";
    case ErrorCode::Cancelled: return "Cancelled";
    case ErrorCode::Stopped: return "Stopped";
    case ErrorCode::NotArchive: return "NotArchive";
    case ErrorCode::StateTransition: return "StateTransition";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer.
  return "Failed";
}

}  // namespace vkcm
