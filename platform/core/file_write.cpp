#include "platform/core/file_write.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "platform/core/random.h"

namespace ploven::files {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void sync_fd(int fd, const std::string& what) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw_errno(errno, "fsync " + what);
  }
}

fs::path parent_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

void remove_quietly(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// The suffix of an old folder set aside by `replace_directory` (".{name}.{pid}-{hex}.old.tmp").
constexpr std::string_view kAsideSuffix = ".old.tmp";
constexpr std::string_view kTemporarySuffix = ".tmp";

fs::path temporary_named(const fs::path& path, std::string_view suffix) {
  char tail[48];
  std::snprintf(tail, sizeof tail, ".%lld-%016llx", static_cast<long long>(::getpid()),
                static_cast<unsigned long long>(random::next()));
  // Appended in turn: g++ 12 warns falsely of `"." + path.filename().string()` (-Wrestrict, GCC PR 105651).
  std::string name = ".";
  name += path.filename().string();
  name += tail;
  name += suffix;
  return path.parent_path() / name;
}

// The process id that `text` begins with, followed by "-"; nullopt for any other text.
std::optional<pid_t> leading_pid(std::string_view text) {
  long long pid = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end == text.data() || end == text.data() + text.size() || *end != '-' || pid <= 0 ||
      pid != static_cast<pid_t>(pid)) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

// Whether process `pid` is gone. A process of another user answers EPERM: it is alive.
bool writer_gone(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Removes the entries of `folder` for which `stale(name)` holds; a folder that cannot be read is left alone.
template <class Stale>
void remove_entries(const fs::path& folder, Stale stale) noexcept {
  try {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (stale(name)) remove_quietly(it->path());
    }
  } catch (...) {
    // out of memory on a name: the rest stays for the next time
  }
}

}  // namespace

fs::path temporary_beside(const fs::path& path) { return temporary_named(path, kTemporarySuffix); }

void remove_stale_temporaries(const fs::path& folder) noexcept {
  remove_entries(folder, [&folder](std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(kTemporarySuffix)) return false;
    const bool aside = name.ends_with(kAsideSuffix);
    std::string_view inner = name.substr(1, name.size() - 1 - (aside ? kAsideSuffix : kTemporarySuffix).size());
    const std::size_t dot = inner.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::optional<pid_t> pid = leading_pid(inner.substr(dot + 1));
    if (!pid || !writer_gone(*pid)) return false;
    if (aside) {
      // The old folder is the only copy while the one it stands for is absent.
      std::error_code error;
      return fs::exists(fs::symlink_status(folder / std::string(inner.substr(0, dot)), error));
    }
    return true;
  });
}

void remove_stale_temporaries(const fs::path& folder, std::string_view prefix) noexcept {
  remove_entries(folder, [prefix](std::string_view name) {
    if (prefix.empty() || !name.starts_with(prefix)) return false;
    const std::optional<pid_t> pid = leading_pid(name.substr(prefix.size()));
    return pid && writer_gone(*pid);
  });
}

AtomicFile::AtomicFile(fs::path path) : path_(std::move(path)), temporary_(temporary_beside(path_)) {
  fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) throw_errno(errno, "open " + temporary_.string());
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) {
    std::error_code ignored;
    fs::remove(temporary_, ignored);
  }
}

void AtomicFile::write(std::span<const std::byte> bytes) {
  if (fd_ < 0) throw_errno(EBADF, "write " + temporary_.string());
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "write " + temporary_.string());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

void AtomicFile::finish() {
  if (fd_ < 0) return;
  sync_fd(fd_, temporary_.string());
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw_errno(errno, "close " + temporary_.string());
}

void AtomicFile::commit() {
  finish();
  rename_into_place(temporary_, path_);
  committed_ = true;
}

void write_file_atomically(const fs::path& path, std::string_view content) {
  AtomicFile file(path);
  file.write(content);
  file.commit();
}

void sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, "open " + path.string());
  try {
    sync_fd(fd, path.string());
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, "open " + dir.string());
  // Some file systems cannot sync a folder (EINVAL); their renames are as durable as they get.
  int error = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != EROFS) error = errno;
    break;
  }
  ::close(fd);
  if (error != 0) throw_errno(error, "fsync " + dir.string());
}

void rename_into_place(const fs::path& temporary, const fs::path& path) {
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    remove_quietly(temporary);
    throw_errno(error, "rename " + temporary.string() + " to " + path.string());
  }
  sync_directory(parent_of(path));
}

void replace_directory(const fs::path& staged, const fs::path& path) {
  const fs::path parent = parent_of(path);
  // An empty name or no folder there yet: a plain rename puts it in place.
  if (::rename(staged.c_str(), path.c_str()) == 0) {
    sync_directory(parent);
    return;
  }
  if (errno != ENOTEMPTY && errno != EEXIST) {
    const int error = errno;
    remove_quietly(staged);
    throw_errno(error, "rename " + staged.string() + " to " + path.string());
  }
  // A folder with content is there: swap the two in one step, then remove the old one (now at `staged`).
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    sync_directory(parent);
    remove_quietly(staged);
    return;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    const int error = errno;
    remove_quietly(staged);
    throw_errno(error, "rename " + staged.string() + " to " + path.string());
  }
  // No swap on this file system: the old folder goes aside first, and comes back if the new one cannot go in.
  const fs::path aside = temporary_named(path, kAsideSuffix);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    const int error = errno;
    remove_quietly(staged);
    throw_errno(error, "rename " + path.string() + " to " + aside.string());
  }
  if (::rename(staged.c_str(), path.c_str()) != 0) {
    const int error = errno;
    (void)::rename(aside.c_str(), path.c_str());
    remove_quietly(staged);
    throw_errno(error, "rename " + staged.string() + " to " + path.string());
  }
  sync_directory(parent);
  remove_quietly(aside);
}

}  // namespace ploven::files
