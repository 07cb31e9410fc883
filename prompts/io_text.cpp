#include "prompts/io_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/codec/text.h"
#include "platform/core/file_read.h"
#include "prompts/error.h"

namespace ploven::prompts {

namespace {

// Closes a descriptor at scope end.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  /// Closes now, reporting the close's own failure.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

[[noreturn]] void throw_errno() { throw PromptError::io(os_error_text(errno)); }

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The file a write lands in: a symbolic link's target, so that the link itself stays a link.
std::filesystem::path write_target(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_symlink(path, error)) return path;
  const std::filesystem::path target = std::filesystem::weakly_canonical(path, error);
  return error ? path : target;
}

}  // namespace

std::string os_error_text(int error) {
  char buffer[256];
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error) + ")";
}

void check_path(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    throw PromptError::io("file name contained an unexpected NUL byte");
  }
}

std::string read_text_file(const std::filesystem::path& path) {
  check_path(path);
  std::string text;
  try {
    // Only a regular file is read: a FIFO nobody writes (a template folder may hold one) would hold the
    // open for ever.
    text = files::read_regular_file(path);
  } catch (const files::FileReadError& e) {
    if (!e.not_regular()) throw PromptError::io(os_error_text(e.code()));
    // A folder is refused as its read refuses it.
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) throw PromptError::io(os_error_text(EISDIR));
    throw PromptError::io(codec::utf8_lossy(path.native()) + ": " + e.reason());
  }
  if (!codec::is_valid_utf8(text)) throw PromptError::io("stream did not contain valid UTF-8");
  return text;
}

void replace_file(const std::filesystem::path& path, std::string_view text) {
  check_path(path);
  const std::filesystem::path target = write_target(path);
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temporary;
  int raw = -1;
  for (int attempt = 0; raw < 0; ++attempt) {
    temporary = target;
    // Appended in turn: g++ 12 warns falsely of `"." + target.filename().string()` (-Wrestrict, GCC PR 105651).
    std::string name = ".";
    name += target.filename().string();
    name += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    temporary.replace_filename(name);
    raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && (errno != EEXIST || attempt > 100)) throw_errno();
  }
  FileDescriptor fd(raw);
  auto fail = [&] {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw PromptError::io(os_error_text(error));
  };
  struct stat old_file;
  if (::stat(target.c_str(), &old_file) == 0 && ::fchmod(fd.get(), old_file.st_mode & 07777) != 0) fail();
  if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0 || fd.close() != 0) fail();
  if (::rename(temporary.c_str(), target.c_str()) != 0) fail();
}

}  // namespace ploven::prompts
