#pragma once
// The hub client's file operations, all blocking (run them on the blocking pool): files opened without
// following a symbolic link at their last component, whole-file locks, positioned writes, and names
// replaced atomically.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace ploven::model_cache::hub {

/// An open file descriptor, closed on destruction. Move-only.
class FileHandle {
 public:
  FileHandle() noexcept = default;
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int fd() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// Opens (creating it with mode 0644 when missing) `path` for reading and writing; a symbolic link at
/// the last component is refused. Throws std::system_error.
FileHandle open_for_writing(const std::filesystem::path& path);
/// Creates and locks `path` exclusively (flock), waiting for another holder. Throws std::system_error.
FileHandle lock_file(const std::filesystem::path& path);
/// Writes all of `data` at `offset`. Throws std::system_error.
void write_at(int fd, std::string_view data, std::uint64_t offset);
/// The file's size. Throws std::system_error.
std::uint64_t file_size(int fd);
/// Sets the file's size. Throws std::system_error.
void truncate_to(int fd, std::uint64_t size);

/// The SHA-256 of the file's first `size` bytes, as 64 lowercase hexadecimal digits. Throws
/// std::system_error.
std::string sha256_hex(int fd, std::uint64_t size);

/// The number stored in `path` by `store_number`, or nullopt when the file is missing, not a regular file
/// (a FIFO, a folder, a symbolic link: it is opened without waiting and links are not followed) or not a
/// number.
std::optional<std::uint64_t> load_number(const std::filesystem::path& path);
/// Stores `value` in `path` as fixed-width decimal text in one write. Throws std::system_error.
void store_number(int fd, std::uint64_t value);

/// Writes `text` to a temporary name beside `path`, flushes it to the disk, then renames it onto `path`.
/// Throws.
void replace_file_text(const std::filesystem::path& path, std::string_view text);
/// Makes `path` a symbolic link to `target`, replacing whatever file or link was there, through a
/// temporary name and a rename. Throws.
void replace_symlink(const std::filesystem::path& path, const std::filesystem::path& target);
/// A temporary name beside `path`: ".{name}.{random}.tmp" in the same folder.
std::filesystem::path temporary_beside(const std::filesystem::path& path);

/// Whether `path` names a regular file, symbolic links followed; every failure is false.
bool names_regular_file(const std::filesystem::path& path) noexcept;

}  // namespace ploven::model_cache::hub
