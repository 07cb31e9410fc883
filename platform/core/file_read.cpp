/*
 * Opens files for reading only if they are regular, and reads them whole. The kind is checked on
 * the open descriptor, not the path, so the file checked is the file read. Failures leave as a
 * FileReadError carrying path, cause and errno.
 */
#include "platform/core/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ploven::files {

FileReadError::FileReadError(const std::filesystem::path& path, std::string reason, int code)
    : Error(path.string() + ": " + reason), reason_(std::move(reason)), code_(code) {}

namespace {

[[noreturn]] void throw_errno(const std::filesystem::path& path, int code) {
  throw FileReadError(path, std::strerror(code), code);
}

}  // namespace

RegularFile RegularFile::open(const std::filesystem::path& path, Links links) {
  // O_NONBLOCK: the open of a FIFO without a writer returns at once instead of waiting for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::NotFollowed ? O_NOFOLLOW : 0));
  if (fd < 0) throw_errno(path, errno);
  // From here `file` owns the descriptor, so each throw below closes it.
  RegularFile file(fd, 0);
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw_errno(path, errno);
  if (!S_ISREG(info.st_mode)) throw FileReadError(path, kNotRegularFile, EINVAL);
  // Reads of a regular file block as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw_errno(path, errno);
  file.size_ = static_cast<std::uint64_t>(info.st_size);
  return file;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor is closed again at once; only the throw matters.
void check_regular_file(const std::filesystem::path& path) { (void)RegularFile::open(path); }

std::string read_regular_file(const std::filesystem::path& path) {
  const RegularFile file = RegularFile::open(path);
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before any byte came: try again.
      if (errno == EINTR) continue;
      throw_errno(path, errno);
    }
    // Reading runs to the end of the file, not to `size()`, so a file that grew since the open is
    // not cut at its old size.
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace ploven::files
