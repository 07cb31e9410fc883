/*
 * Builds an error's display text from its description and category name, and passes it to the base
 * class on construction.
 */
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

namespace {

std::string display(std::string_view description, Error::Kind kind) {
  std::string text;
  // 24 covers the separator and the longest name: 3 + 19 = 22.
  text.reserve(description.size() + 24);
  text.append(description).append(" - ").append(kind_name(kind));
  return text;
}

}  // namespace

// The base initialises before the members, so `display` reads `description` before it is moved
// from.
Error::Error(Kind kind, std::string description)
    : ploven::Error(display(description, kind)), kind_(kind), description_(std::move(description)) {}

}  // namespace ploven::valkey
