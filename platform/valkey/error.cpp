#include "platform/valkey/error.h"

namespace ploven::valkey {

std::string_view kind_name(Error::Kind kind) noexcept {
  switch (kind) {
    case Error::Kind::InvalidClientConfig: return "InvalidClientConfig";
    case Error::Kind::Io: return "IoError";
    case Error::Kind::Protocol: return "ProtocolError";
    case Error::Kind::Response: return "ResponseError";
    case Error::Kind::Type: return "TypeError";
  }
  return "ClientError";
}

Error::Error(Kind kind, std::string description)
    : ploven::Error(description + " - " + std::string(kind_name(kind))),
      kind_(kind),
      description_(std::move(description)) {}

}  // namespace ploven::valkey
