#pragma once
// The structure form of the engine's debug renderings (log records, reprs): "Name { field: value, .. }"
// in one line or one field per line. Text is quoted with codec::append_debug_quoted.

#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/text.h"

namespace ploven::engine {

using codec::append_debug_quoted;

/// Builds "Name { a: 1, b: 2 }" or, in the alternate form, one indented field per line, each ending with
/// a comma. Field values are appended raw; use append_debug_quoted for text.
class DebugStruct {
 public:
  DebugStruct(std::string& out, std::string_view name, bool alternate);
  /// Starts a field and returns the buffer to append its value to.
  std::string& field(std::string_view name);
  /// Closes the structure with " }" (or "..}" style elision when `elided`).
  void finish(bool elided = false);

 private:
  std::string& out_;
  bool alternate_;
  bool has_fields_ = false;
};

/// Appends the texts as a list, each quoted: ["a", "b"].
void append_debug_text_list(std::string& out, const std::vector<std::string>& texts);

}  // namespace ploven::engine
