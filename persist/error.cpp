/*
 * Builds the text of a PersistError by putting the prefix of its kind before the detail, and keeps
 * kind and detail separately for callers that need them.
 */
#include "persist/error.h"

namespace ploven::persist {

std::string_view display_prefix(PersistError::Kind kind) noexcept {
  switch (kind) {
    case PersistError::Kind::Storage: return "storage error: ";
    case PersistError::Kind::Serialization: return "serialization error: ";
    case PersistError::Kind::NotFound: return "checkpoint not found: ";
    case PersistError::Kind::Database: return "database error: ";
    case PersistError::Kind::BinarySerialization: return "binary serialization error: ";
    case PersistError::Kind::Redis: return "redis error: ";
  }
  // Reached only by a value that is none of the enumerators.
  return "storage error: ";
}

namespace {

std::string display(PersistError::Kind kind, std::string_view detail) {
  std::string text;
  // The longest prefix has 28 characters, so 32 is enough to append without growing again.
  text.reserve(32 + detail.size());
  text.append(display_prefix(kind)).append(detail);
  return text;
}

}  // namespace

PersistError::PersistError(Kind kind, std::string_view detail)
    : ploven::Error(display(kind, detail)), kind_(kind), detail_(detail) {}

}  // namespace ploven::persist
