#include "memory/backends/jsonl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "memory/error.h"
#include "platform/codec/json.h"
#include "platform/codec/text.h"
#include "platform/core/file_write.h"
#include "platform/core/random.h"
#include "platform/runtime/runtime.h"
#include "platform/tracing/tracing.h"

namespace ploven::memory {
namespace {

constexpr std::string_view kTraceTarget = "ploven_memory::backends::jsonl";
// Memory files hold the caller's texts: readable by their owner only.
constexpr mode_t kFileMode = 0600;

std::string system_text(int error) { return std::strerror(error); }

// The outcome of a file operation on the blocking pool: nothing, or the operating system's text.
using FileOutcome = std::optional<std::string>;

FileOutcome read_whole_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_text(errno);
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return system_text(error);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends one line; a write that breaks off is cut back, so the file never keeps half a line. A file
// whose last line has no line feed (the loader reads such a line) gets one first: the new line would
// otherwise join it, and neither would load again.
FileOutcome append_line(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return system_text(errno);
  struct stat before {};
  const bool sized = ::fstat(fd, &before) == 0;
  char last = '\n';
  if (sized && before.st_size > 0 && ::pread(fd, &last, 1, before.st_size - 1) != 1) last = '\n';
  const bool written = (last == '\n' || write_all(fd, "\n")) && write_all(fd, line);
  if (!written) {
    const int error = errno;
    if (sized && ::ftruncate(fd, before.st_size) != 0) {
      // The error of the write is the one reported.
    }
    ::close(fd);
    return system_text(error);
  }
  if (::close(fd) != 0) return system_text(errno);
  return std::nullopt;
}

// The directory of `path` ("." for a bare name), for the temporary file beside it.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The prefix of the temporary files of `path`'s rewrites ("{file name}.tmp-"), which a pid and a number follow.
std::string temporary_prefix(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-";
}

// Makes `content` the whole file at `path`: written to a temporary file beside it, flushed to disk, and
// renamed over it, so a crash leaves either the old file or the new one, never a part (and, from a kill,
// the temporary file "{path}.tmp-{pid}-{n}", removed by the next open).
FileOutcome replace_file(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random::next());
  mode_t mode = kFileMode;
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) return system_text(errno);
  auto fail = [&](int error) -> FileOutcome {
    ::close(fd);
    ::unlink(temporary.c_str());
    return system_text(error);
  };
  if (mode != kFileMode && ::fchmod(fd, mode) != 0) return fail(errno);
  if (!write_all(fd, content)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return system_text(error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return system_text(error);
  }
  const int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);  // makes the rename itself durable; a failure here loses nothing already renamed
    ::close(dir);
  }
  return std::nullopt;
}

// Runs a file operation on the blocking pool; its failure becomes MemoryError (Io). The operation owns
// everything it uses: once started it runs to its end even when the waiting operation is dropped.
// (Pass a named callable: coroutine rules, DEVELOPERS.md.)
template <class F>
rt::Task<void> on_blocking_pool(F operation) {
  auto handle = rt::spawn_blocking(std::move(operation));
  FileOutcome outcome;
  try {
    outcome = co_await handle;
  } catch (const std::exception&) {
    throw MemoryError::io("background task failed");
  }
  if (outcome) throw MemoryError::io(*outcome);
}

struct ReadOutcome {
  FileOutcome error;
  std::string content;
};

rt::Task<std::string> read_on_blocking_pool(std::string path) {
  auto read = [path = std::move(path)] {
    ReadOutcome out;
    out.error = read_whole_file(path, out.content);
    return out;
  };
  auto handle = rt::spawn_blocking(std::move(read));
  ReadOutcome outcome;
  try {
    outcome = co_await handle;
  } catch (const std::exception&) {
    throw MemoryError::io("background task failed");
  }
  if (outcome.error) throw MemoryError::io(*outcome.error);
  co_return std::move(outcome.content);
}

}  // namespace

void load_jsonl_text(std::string_view text, EntryTable& table) {
  std::size_t line_number = 0;
  auto skip = [&line_number](std::string reason) {
    PLOVEN_EVENT(tracing::Level::Warn, kTraceTarget, "skipping invalid JSONL line",
                 {"line", static_cast<std::uint64_t>(line_number)}, {"error", std::move(reason)});
  };
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Decoded line by line: one damaged line (a stray byte, a character torn by a crash) costs that
    // line, not the whole file.
    if (!codec::is_valid_utf8(line)) {
      skip("line is not valid UTF-8");
      continue;
    }
    line = codec::trim_unicode_whitespace(line);
    if (line.empty()) continue;
    try {
      table.insert(from_json(line));
    } catch (const codec::JsonError& e) {
      skip(e.what());
    }
  }
}

rt::Task<std::shared_ptr<JsonlBackend>> JsonlBackend::create(std::string path) {
  // A writer killed during a rewrite leaves its temporary file: those of writers that are gone go now.
  auto clear_stale = [folder = directory_of(path), prefix = temporary_prefix(path)]() -> FileOutcome {
    files::remove_stale_temporaries(folder, prefix);
    return std::nullopt;
  };
  co_await on_blocking_pool(std::move(clear_stale));
  EntryTable table;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    const std::string content = co_await read_on_blocking_pool(path);
    load_jsonl_text(content, table);
  }
  PLOVEN_EVENT(tracing::Level::Debug, kTraceTarget, "JSONL backend initialized", {"path", path},
               {"count", static_cast<std::uint64_t>(table.size())});
  co_return std::make_shared<JsonlBackend>(std::move(path), std::move(table));
}

rt::Task<void> JsonlBackend::put(StoredEntry entry) {
  auto writing = co_await writes_.lock();
  std::string line = to_json(entry);  // refused before anything changes
  line.push_back('\n');
  bool existed = false;
  {
    auto table = co_await table_.read();
    existed = table->contains(entry.id);
  }
  {
    auto table = co_await table_.write();
    table->insert(std::move(entry));
  }
  if (existed) {
    co_await rewrite(std::move(writing));
  } else {
    // The lock goes with the write, so a dropped put still holds off the next write until its own ends.
    auto append = [writing = std::move(writing), path = path_, line = std::move(line)] { return append_line(path, line); };
    co_await on_blocking_pool(std::move(append));
  }
}

rt::Task<bool> JsonlBackend::remove(std::string id) {
  auto writing = co_await writes_.lock();
  {
    auto table = co_await table_.write();
    if (!table->erase(id)) co_return false;
  }
  co_await rewrite(std::move(writing));
  co_return true;
}

// Called with `writes_` held (and handing it on to the file write), so the table cannot change between
// the snapshot and the file write, and no other write starts before this one ends.
rt::Task<void> JsonlBackend::rewrite(rt::LockHold writing) {
  std::string content;
  {
    auto table = co_await table_.read();
    for (const auto& [id, entry] : table->entries()) {
      content += to_json(entry);
      content.push_back('\n');
    }
  }
  auto replace = [writing = std::move(writing), path = path_, content = std::move(content)] {
    return replace_file(path, content);
  };
  co_await on_blocking_pool(std::move(replace));
}

}  // namespace ploven::memory
