/*
 * Wraps POSIX file calls for the download cache and turns most failures into std::system_error.
 * Opening and locking return a FileHandle that owns the descriptor, while the positioned reads and
 * writes borrow a raw descriptor and leave its file offset alone. A number written by store_number
 * is read back by load_number, which reports a file it cannot use as nullopt instead of throwing.
 * Replacing text or a link goes through a temporary name beside the destination.
 */
#include "model-cache/hub/files.h"

#include "platform/core/file_read.h"
#include "platform/core/file_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

namespace ploven::model_cache::hub {

namespace {

// Reads errno when called, so it must directly follow the failed call, with nothing between that
// could change errno.
[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test a self-move would close the descriptor and then store its number again, to
  // be closed a second time later.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FileHandle open_for_writing(const std::filesystem::path& path) {
  // There is no O_TRUNC, so existing bytes survive: a partial download can resume and a stored
  // number stays readable.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw_errno("open");
  // Owned before the checks below, so a throw from either of them closes the descriptor.
  FileHandle handle(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw_errno("stat");
  if (!S_ISREG(info.st_mode)) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not a regular file");
  return handle;
}

std::string sha256_hex(int fd, std::uint64_t size) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  auto failed = [] { return std::system_error(std::make_error_code(std::errc::io_error), "sha256"); };
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw failed();
  std::vector<char> block(1 << 20);
  for (std::uint64_t offset = 0; offset < size;) {
    // The last read is cut to what remains: for a size of 2500000 the full reads ask for 1048576,
    // 1048576 and 402848 bytes.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - offset));
    const ssize_t got = ::pread(fd, block.data(), want, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_errno("read");
    }
    // A zero read would leave the offset unchanged and loop forever.
    if (got == 0) throw std::system_error(std::make_error_code(std::errc::io_error), "the file ended early");
    if (EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got)) != 1) throw failed();
    offset += static_cast<std::uint64_t>(got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) throw failed();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first: the byte 0xa7 becomes "a7".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

FileHandle lock_file(const std::filesystem::path& path) {
  FileHandle handle = open_for_writing(path);
  // The lock lasts as long as the open file, so the caller must keep the returned handle alive
  // while it needs the lock.
  while (::flock(handle.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) throw_errno("flock");
  }
  return handle;
}

void write_at(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    ssize_t written = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno("write");
    }
    // A short write continues with the rest: if 6 of 10 bytes at offset 100 are written, the next
    // call writes 4 at 106.
    data.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
}

std::uint64_t file_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw_errno("stat");
  return static_cast<std::uint64_t>(info.st_size);
}

void truncate_to(int fd, std::uint64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) throw_errno("truncate");
}

std::optional<std::uint64_t> load_number(const std::filesystem::path& path) {
  std::optional<files::RegularFile> file;
  try {
    file.emplace(files::RegularFile::open(path, files::Links::NotFollowed));
  } catch (const files::FileReadError&) {
    return std::nullopt;
  }
  char text[32] = {};
  ssize_t got = ::pread(file->fd(), text, sizeof text - 1, 0);
  if (got <= 0) return std::nullopt;
  std::uint64_t value = 0;
  bool digits = false;
  for (ssize_t i = 0; i < got; ++i) {
    char c = text[i];
    if (c == '\n') break;
    // The bound is tested before multiplying, so value * 10 + 9 still fits in 64 bits.
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    digits = true;
  }
  // An empty first line has no digits and gives nullopt, not zero.
  return digits ? std::optional(value) : std::nullopt;
}

void store_number(int fd, std::uint64_t value) {
  char text[32];
  // Twenty digits hold the largest 64-bit value, so each record is 21 bytes and fully covers the
  // previous one without truncating. 42 is stored as 00000000000000000042.
  int length = std::snprintf(text, sizeof text, "%020llu\n", static_cast<unsigned long long>(value));
  write_at(fd, std::string_view(text, static_cast<std::size_t>(length)), 0);
}

std::filesystem::path temporary_beside(const std::filesystem::path& path) { return files::temporary_beside(path); }

void replace_file_text(const std::filesystem::path& path, std::string_view text) { files::write_file_atomically(path, text); }

void replace_symlink(const std::filesystem::path& path, const std::filesystem::path& target) {
  std::filesystem::path temporary = temporary_beside(path);
  // Creating a link fails if the name exists, hence the temporary name and the rename. A relative
  // target is resolved from the link's own folder.
  std::filesystem::create_symlink(target, temporary);
  files::rename_into_place(temporary, path);
}

bool names_regular_file(const std::filesystem::path& path) noexcept {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace ploven::model_cache::hub
