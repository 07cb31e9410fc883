#include "python/method_forms.h"

#include <deque>
#include <mutex>

namespace ploven::py {

const char* method_doc(const char* name, const char* params, const char* text) {
  static std::mutex guard;
  static std::deque<std::string> kept;  // a deque never moves its strings
  std::string doc = std::string(name) + "($self" + (params[0] != '\0' ? ", " : "") + params + ")\n--\n\n" + text;
  std::lock_guard lock(guard);
  return kept.emplace_back(std::move(doc)).c_str();
}

}  // namespace ploven::py
