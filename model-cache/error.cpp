/*
 * Composes each error's whole display text once, at construction, by putting the kind's prefix
 * before the given message; `io` alone also keeps an error code, for callers that test it.
 */
#include "model-cache/error.h"

namespace ploven::model_cache {

IoError IoError::from_code(std::error_code code) {
  return {code, code.message() + " (os error " + std::to_string(code.value()) + ")"};
}

ModelCacheError ModelCacheError::download(const std::string& message) {
  return {ModelCacheErrorKind::Download, "failed to download model: " + message};
}

ModelCacheError ModelCacheError::cache_dir(const std::string& message) {
  return {ModelCacheErrorKind::CacheDir, "cache directory error: " + message};
}

// On Linux, system code 2 passed through `from_code` reads "IO error: No such file or directory
// (os error 2)".
ModelCacheError ModelCacheError::io(IoError error) {
  return {ModelCacheErrorKind::Io, "IO error: " + error.text, error.code};
}

ModelCacheError ModelCacheError::unsupported(const std::string& message) {
  return {ModelCacheErrorKind::Unsupported, "model cache operation not supported on this target: " + message};
}

ModelCacheError ModelCacheError::cancelled() { return {ModelCacheErrorKind::Cancelled, "download cancelled"}; }

}  // namespace ploven::model_cache
