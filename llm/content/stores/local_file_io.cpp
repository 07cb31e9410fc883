/*
 * Wraps the POSIX file calls the local-file store needs. Opening and whole reads throw a
 * ServiceError that names the path, while write_all and Fd::close return the errno, so the
 * streaming writer can add its own wording ("write failed for", "flush failed for") once the
 * blocking job is done.
 */
#include "llm/content/stores/local_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "llm/content/byte_stream.h"
#include "platform/codec/text.h"

namespace ploven::llm::content::local_file {

std::string quoted_path(const std::filesystem::path& path) { return codec::quoted_value(path.native()); }

ServiceError file_error(std::string_view what, const std::filesystem::path& path, int error) {
  return ServiceError::request("LocalFileContentStore: " + std::string(what) + " " + quoted_path(path) + ": " +
                              std::system_category().message(error));
}

int Fd::close() {
  // fd_ becomes -1 before the close, whatever its result, so the destructor can't close a number
  // the system may already have given to another file. A second call closes -1 and returns EBADF.
  const int result = ::close(std::exchange(fd_, -1));
  return result < 0 ? errno : 0;
}

Fd create_new(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw file_error("failed to create", path, errno);
  return Fd(fd);
}

Fd open_to_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw file_error("failed to open", path, errno);
  return Fd(fd);
}

int write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // A write may take only part: if 60 of 100 bytes go out, the next pass starts at byte 60 with
    // 40 left.
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this a write that takes nothing would loop forever.
    if (wrote == 0) return EIO;
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return 0;
}

std::vector<std::uint8_t> read_whole(const std::filesystem::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) throw file_error("read failed for", path, errno);
  Fd fd(raw);
  std::vector<std::uint8_t> out;
  struct stat info{};
  // The size only guides the reservation; the loop reads until read gives 0, so a file that grows
  // or reports no size is still read to its end.
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(info.st_size, kMaxReserve)));
  }
  std::uint8_t block[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw file_error("read failed for", path, errno);
    }
    if (got == 0) break;
    out.insert(out.end(), block, block + got);
  }
  return out;
}

}  // namespace ploven::llm::content::local_file
