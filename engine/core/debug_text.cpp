/*
 * Writes the braces and separators of struct-style debug text straight into the caller's buffer,
 * with has_fields_ choosing between opening the braces and adding a comma.
 */
#include "engine/core/debug_text.h"

namespace ploven::engine {

DebugStruct::DebugStruct(std::string& out, std::string_view name, bool alternate)
    : out_(out), alternate_(alternate) {
  out_ += name;
}

std::string& DebugStruct::field(std::string_view name) {
  if (alternate_) {
    out_ += has_fields_ ? ",\n    " : " {\n    ";
  } else {
    out_ += has_fields_ ? ", " : " { ";
  }
  has_fields_ = true;
  out_ += name;
  out_ += ": ";
  return out_;
}

// field() writes the opening brace, so with no fields an elided structure supplies both braces,
// "Name { .. }", and a complete one stays just "Name".
void DebugStruct::finish(bool elided) {
  if (alternate_) {
    if (!has_fields_) {
      out_ += elided ? " {\n    ..\n}" : "";
      return;
    }
    out_ += elided ? ",\n    ..\n}" : ",\n}";
    return;
  }
  if (!has_fields_) {
    out_ += elided ? " { .. }" : "";
    return;
  }
  out_ += elided ? ", .. }" : " }";
}

void append_debug_text_list(std::string& out, const std::vector<std::string>& texts) {
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ", ";
    append_debug_quoted(out, texts[i]);
  }
  out.push_back(']');
}

}  // namespace ploven::engine
