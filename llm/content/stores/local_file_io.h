#pragma once
// The file work of the local-file content store, apart from its index and its streams: descriptors,
// whole reads and writes. Failures are the store's ServiceError::Request texts:
// "LocalFileContentStore: <what> '<path>': <system message>". Private to the store.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace ploven::llm::content::local_file {

/// `path` in single quotes, as the store's messages show it.
std::string quoted_path(const std::filesystem::path& path);
/// "LocalFileContentStore: <what> '<path>': <the system's message for error>".
ServiceError file_error(std::string_view what, const std::filesystem::path& path, int error);

/// An open file descriptor, closed when dropped.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  /// Closes now; the error of close(2), or 0.
  int close();

 private:
  int fd_;
};

/// A new file for the store's own content: never an existing file or a link, readable by the owner only.
Fd create_new(const std::filesystem::path& path);
/// `path` opened for reading; throws "failed to open".
Fd open_to_read(const std::filesystem::path& path);

/// Writes all of `bytes`; the errno of the failure (EIO for a write that took nothing), or 0.
int write_all(int fd, std::span<const std::uint8_t> bytes);

/// The whole file; throws "read failed for".
std::vector<std::uint8_t> read_whole(const std::filesystem::path& path);

/// Removes a file the store was writing unless the write was committed; so a failed or abandoned put
/// leaves no orphan under the root.
class PartialFile {
 public:
  explicit PartialFile(std::filesystem::path path) : path_(std::move(path)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (!committed_) ::unlink(path_.c_str());
  }
  void commit() { committed_ = true; }

 private:
  std::filesystem::path path_;
  bool committed_ = false;
};

}  // namespace ploven::llm::content::local_file
