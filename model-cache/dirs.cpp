/*
 * Tries each source in order, the environment before the password database, and reports a miss as
 * nullopt instead of throwing.
 */
#include "model-cache/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace ploven::model_cache {

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report; 16384 bytes serve then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry yields a zero return with `found` null, hence both tests.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  // `pw_dir` points into `buffer`, so the path must copy it before returning.
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> user_cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative value such as "cache" is passed over for the home directory.
  if (xdg != nullptr && *xdg == '/') return std::filesystem::path(xdg);
  std::optional<std::filesystem::path> home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".cache";
}

}  // namespace ploven::model_cache
