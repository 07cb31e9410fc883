#pragma once
// Files read from outside (model weights, configurations, tokenizers, datasets): only a regular file is
// read. A FIFO that nobody writes would hold its open (and a reader's thread) for ever, and a device such
// as /dev/zero would feed a reader without end, so the file is opened without waiting and refused, naming
// it "not a regular file", unless it is one.

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/core/error.h"

namespace ploven::files {

/// The text of a refused file of another kind.
inline constexpr const char* kNotRegularFile = "not a regular file";

/// A file that cannot be read: `reason()` is the bare cause ("not a regular file", or the system's text,
/// "No such file or directory"); the message is "{path}: {reason}".
class FileReadError : public Error {
 public:
  FileReadError(const std::filesystem::path& path, std::string reason, int code);
  const std::string& reason() const noexcept { return reason_; }
  /// The errno of the failed step; EINVAL for a file that is not a regular file.
  int code() const noexcept { return code_; }
  /// Whether the file was there but of another kind (a FIFO, a device, a folder).
  bool not_regular() const noexcept { return reason_ == kNotRegularFile; }

 private:
  std::string reason_;
  int code_;
};

/// Whether a symbolic link at the path itself is followed to the file it names.
enum class Links { Followed, NotFollowed };

/// A regular file open for reading (blocking reads), closed when dropped.
class RegularFile {
 public:
  /// Opens `path` (links followed, unless `links` says otherwise: a link is then refused with the
  /// system's ELOOP text) without waiting on it, and keeps it only when it is a regular file.
  /// Throws FileReadError.
  static RegularFile open(const std::filesystem::path& path, Links links = Links::Followed);
  ~RegularFile();
  RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  RegularFile& operator=(RegularFile&&) = delete;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  int fd() const noexcept { return fd_; }
  /// The size when it was opened.
  std::uint64_t size() const noexcept { return size_; }

 private:
  RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

/// Throws FileReadError unless `path` is a regular file that can be opened for reading. For a file that
/// a library opens by its name (llama.cpp, whisper.cpp, ONNX Runtime).
void check_regular_file(const std::filesystem::path& path);

/// The whole of the regular file `path`. Throws FileReadError.
std::string read_regular_file(const std::filesystem::path& path);

}  // namespace ploven::files
