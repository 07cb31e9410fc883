#pragma once
// The one error of the memory area: a kind and its fixed display text.

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace ploven::codec {
class JsonError;
}
namespace ploven::llm {
class ServiceError;
}

namespace ploven::memory {

/// A failure of a memory store or backend. `what()` is the display text ("entry not found: doc1"). A
/// plain value: copy it to any thread.
class MemoryError : public ploven::Error {
 public:
  enum class Kind : unsigned char { NoEmbeddingModel, Elid, Embedding, NotFound, Serialization, Io, Backend };

  static MemoryError no_embedding_model() { return {Kind::NoEmbeddingModel, {}}; }
  /// `encoder_text` is the identifier encoder's error text.
  static MemoryError elid(std::string_view encoder_text) { return {Kind::Elid, encoder_text}; }
  static MemoryError embedding(std::string_view detail) { return {Kind::Embedding, detail}; }
  static MemoryError not_found(std::string_view id) { return {Kind::NotFound, id}; }
  static MemoryError serialization(std::string_view detail) { return {Kind::Serialization, detail}; }
  /// `system_text` is the operating system's text for the error.
  static MemoryError io(std::string_view system_text) { return {Kind::Io, system_text}; }
  static MemoryError backend(std::string_view detail) { return {Kind::Backend, detail}; }

  /// Serialization: the JSON error's message, then " at line L column C" when it carries a position.
  static MemoryError from_json_error(const codec::JsonError& error);
  /// Embedding, with the model error's display text.
  static MemoryError from_model_error(const ServiceError& error);

  Kind kind() const noexcept { return kind_; }
  /// The payload's text (empty for NoEmbeddingModel).
  const std::string& detail() const noexcept { return detail_; }

 private:
  MemoryError(Kind kind, std::string_view detail);

  Kind kind_;
  std::string detail_;
};

}  // namespace ploven::memory
