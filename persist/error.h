#pragma once
// The error of every checkpoint-store operation.

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace ploven::persist {

/// A persistence failure: a kind and its display text, which is exactly what reaches Python
/// ("database error: MDB_INVALID: ...", "redis error: ..."). A plain value: copy it to any thread.
class PersistError : public ploven::Error {
 public:
  enum class Kind : unsigned char { Storage, Serialization, NotFound, Database, BinarySerialization, Redis };

  static PersistError storage(std::string_view detail) { return {Kind::Storage, detail}; }
  /// `reader_message` is the JSON reader's message, position suffix included.
  static PersistError serialization(std::string_view reader_message) { return {Kind::Serialization, reader_message}; }
  /// `run_id` is the 36-character lower-case text of the run id.
  static PersistError not_found(std::string_view run_id) { return {Kind::NotFound, run_id}; }
  static PersistError database(std::string_view detail) { return {Kind::Database, detail}; }
  static PersistError binary_serialization(std::string_view detail) { return {Kind::BinarySerialization, detail}; }
  static PersistError redis(std::string_view detail) { return {Kind::Redis, detail}; }

  Kind kind() const noexcept { return kind_; }
  /// The text after the kind's prefix.
  const std::string& detail() const noexcept { return detail_; }

 private:
  PersistError(Kind kind, std::string_view detail);

  Kind kind_;
  std::string detail_;
};

/// The display prefix of a kind, for example "database error: ".
std::string_view display_prefix(PersistError::Kind kind) noexcept;

}  // namespace ploven::persist
