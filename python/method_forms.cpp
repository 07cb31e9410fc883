#include "python/method_forms.h"

#include <deque>
#include <mutex>

namespace ploven::py {

namespace {

const char* keep(std::string text) {
  static std::mutex guard;
  static std::deque<std::string> kept;  // a deque never moves its strings
  std::lock_guard lock(guard);
  return kept.emplace_back(std::move(text)).c_str();
}

}  // namespace

const char* method_doc(const char* name, const char* params, const char* text) {
  return keep(std::string(name) + "($self" + (params[0] != '\0' ? ", " : "") + params + ")\n--\n\n" + text);
}

const char* awaitable_name(const char* name) { return keep(std::string("a") + name); }

}  // namespace ploven::py
