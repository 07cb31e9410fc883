#pragma once
// ggml and the libraries built on it (llama.cpp, whisper.cpp) report through process-wide log
// callbacks. The engines here discard that output but keep the last error line of the calling thread,
// so that a failed load or run can say why.

#include <string>
#include <utility>

#include "ggml.h"

namespace ploven::tensorkit {

/// Keeps `text` in `kept`, without its line ending, when it is a non-empty error line; anything else
/// leaves `kept` as it was.
inline void keep_error_line(std::string& kept, ggml_log_level level, const char* text) {
  if (level != GGML_LOG_LEVEL_ERROR || text == nullptr) return;
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) kept = std::move(line);
}

}  // namespace ploven::tensorkit
