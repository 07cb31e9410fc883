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
  return "storage error: ";
}

PersistError::PersistError(Kind kind, std::string_view detail)
    : ploven::Error(std::string(display_prefix(kind)) + std::string(detail)), kind_(kind), detail_(detail) {}

}  // namespace ploven::persist
