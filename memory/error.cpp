/*
 * Turns an error kind and its detail into the display text handed to the base class, while the
 * bare detail stays readable beside it. Errors from the JSON reader and the embedding model are
 * first flattened to text and then take the same path.
 */
#include "memory/error.h"

#include "platform/error/error.h"
#include "platform/codec/json.h"

namespace ploven::memory {
namespace {

std::string display(MemoryError::Kind kind, std::string_view detail) {
  std::string_view prefix;
  switch (kind) {
    // This kind has a whole sentence of its own, so `detail` is ignored.
    case MemoryError::Kind::NoEmbeddingModel:
      return "no embedding model configured \xE2\x80\x94 use Memory::new() instead of Memory::local()";
    case MemoryError::Kind::Elid: prefix = "ELID error: "; break;
    case MemoryError::Kind::Embedding: prefix = "embedding model error: "; break;
    case MemoryError::Kind::NotFound: prefix = "entry not found: "; break;
    case MemoryError::Kind::Serialization: prefix = "serialization error: "; break;
    case MemoryError::Kind::Io: prefix = "I/O error: "; break;
    case MemoryError::Kind::Backend: prefix = "backend error: "; break;
  }
  std::string text(prefix);
  text.append(detail);
  return text;
}

}  // namespace

MemoryError::MemoryError(Kind kind, std::string_view detail)
    : ploven::Error(display(kind, detail)), kind_(kind), detail_(detail) {}

MemoryError MemoryError::from_json_error(const codec::JsonError& error) {
  std::string text = error.message();
  if (error.line() != 0) {
    text += " at line " + std::to_string(error.line()) + " column " + std::to_string(error.column());
  }
  return serialization(text);
}

MemoryError MemoryError::from_model_error(const ServiceError& error) { return embedding(error.what()); }

}  // namespace ploven::memory
