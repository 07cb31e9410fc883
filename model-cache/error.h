#pragma once
// The model cache's one error type: a kind and its fixed display text. Value type.

#include <string>
#include <system_error>

#include "platform/core/error.h"

namespace ploven::model_cache {

enum class ModelCacheErrorKind { Download, CacheDir, Io, Unsupported, Cancelled };

/// An operating-system I/O failure: its error code and its display text (the system's message and
/// "(os error N)", or a text of its own). Value type.
struct IoError {
  std::error_code code;
  std::string text;

  /// "<message> (os error <n>)".
  static IoError from_code(std::error_code code);
  /// An error of `code`'s kind with a text of its own.
  static IoError with_text(std::error_code code, std::string text) { return {code, std::move(text)}; }
};

/// Every failure of the model cache; `what()` is the display text, the only rendering.
class ModelCacheError : public Error {
 public:
  /// "failed to download model: {message}"
  static ModelCacheError download(const std::string& message);
  /// "cache directory error: {message}"
  static ModelCacheError cache_dir(const std::string& message);
  /// "IO error: {error's text}"
  static ModelCacheError io(IoError error);
  /// `io` of an error code.
  static ModelCacheError io(std::error_code code) { return io(IoError::from_code(code)); }
  /// "model cache operation not supported on this target: {message}"
  static ModelCacheError unsupported(const std::string& message);
  /// "download cancelled": a fetch whose cancel token was cancelled before it ended.
  static ModelCacheError cancelled();

  ModelCacheErrorKind kind() const noexcept { return kind_; }
  /// The I/O error of an `Io` failure (a default code otherwise).
  const std::error_code& io_code() const noexcept { return io_code_; }

 private:
  ModelCacheError(ModelCacheErrorKind kind, std::string text, std::error_code code = {})
      : Error(std::move(text)), kind_(kind), io_code_(code) {}
  ModelCacheErrorKind kind_;
  std::error_code io_code_;
};

}  // namespace ploven::model_cache
