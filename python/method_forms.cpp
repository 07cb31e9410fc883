/*
 * Composes method names and docstrings at run time; both go through one mutex-guarded deque that
 * only grows, so a repeated text is stored again.
 */
#include "python/method_forms.h"

#include <deque>
#include <mutex>

namespace ploven::py {

const char* kept_text(std::string text) {
  static std::mutex guard;
  static std::deque<std::string> kept;  // a deque never moves its strings
  std::lock_guard lock(guard);
  return kept.emplace_back(std::move(text)).c_str();
}

const char* method_doc(const char* name, const char* params, const char* text) {
  // Empty `params` adds no comma: "embed" gives "embed($self)", while "texts" gives "embed($self,
  // texts)".
  return kept_text(std::string(name) + "($self" + (params[0] != '\0' ? ", " : "") + params + ")\n--\n\n" + text);
}

const char* awaitable_name(const char* name) { return kept_text(std::string("a") + name); }

}  // namespace ploven::py
