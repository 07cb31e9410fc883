/*
 * Makes NUL bytes visible in error texts, and ends the process with a message.
 */
#include "platform/core/error.h"

#include <cstdio>
#include <cstdlib>

namespace ploven {

std::string Error::nul_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

void fatal(std::string_view message) noexcept {
  // The precision bounds the print, since a string_view need not end in NUL.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ploven
