#include "llm/content/stores/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "llm/content/detect.h"
#include "platform/codec/text.h"
#include "platform/runtime/runtime.h"

namespace ploven::llm::content {

namespace {

std::string os_error_text(int error) { return std::system_category().message(error); }

std::string quoted_path(const std::filesystem::path& path) { return "'" + path.native() + "'"; }

ServiceError file_error(std::string_view what, const std::filesystem::path& path, int error) {
  return ServiceError::request("LocalFileContentStore: " + std::string(what) + " " + quoted_path(path) + ": " +
                              os_error_text(error));
}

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
  int close() {
    const int result = ::close(std::exchange(fd_, -1));
    return result < 0 ? errno : 0;
  }

 private:
  int fd_;
};

/// A new file for the store's own content: never an existing file or a link, readable by the owner only.
Fd create_new(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw file_error("failed to create", path, errno);
  return Fd(fd);
}

/// Writes all of `bytes`; the errno of the failure (EIO for a write that took nothing), or 0.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (wrote == 0) return EIO;
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return 0;
}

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


std::vector<std::uint8_t> read_whole(const std::filesystem::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) throw file_error("read failed for", path, errno);
  Fd fd(raw);
  std::vector<std::uint8_t> out;
  struct stat info{};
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

/// Reads the file one chunk at a time, each chunk what one read of at most kChunkSize bytes gave, into a
/// buffer that no chunk still held shares (a chunk handed out is never written again). A read first tries the page cache
/// without blocking (RWF_NOWAIT) on the task's own thread; only what would wait for the disk, and every
/// read on a file system that cannot promise that, goes to the blocking pool. A read error is the last
/// item; at the end of the file, or after an error, the file is closed.
class FileSource final : public ByteStream::Source {
 public:
  FileSource(std::shared_ptr<Fd> fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  rt::Task<std::optional<StreamItem>> next() override {
    if (!fd_) co_return std::nullopt;
    std::shared_ptr<std::uint8_t[]> buffer = take_buffer();
    ReadOutcome outcome = try_cached_read(buffer.get());
    if (outcome.would_block) {
      auto job = rt::spawn_blocking([fd = fd_, buffer, at = offset_] { return blocking_read(fd->get(), buffer.get(), at); });
      outcome = co_await job;
    }
    if (outcome.error != 0) {
      fd_.reset();
      last_.reset();
      co_return StreamItem(file_error("read error for", path_, outcome.error));
    }
    if (outcome.size == 0) {
      fd_.reset();
      last_.reset();
      co_return std::nullopt;
    }
    offset_ += outcome.size;
    last_ = buffer;
    const std::span<const std::uint8_t> bytes(buffer.get(), outcome.size);
    co_return StreamItem(Chunk(std::shared_ptr<const void>(std::move(buffer)), bytes));
  }

 private:
  struct ReadOutcome {
    std::size_t size = 0;  // 0 at the end of the file
    int error = 0;
    bool would_block = false;
  };

  /// One read at `at` that may block; EINTR is retried.
  static ReadOutcome blocking_read(int fd, std::uint8_t* into, std::uint64_t at) {
    for (;;) {
      const ssize_t got = ::pread(fd, into, LocalFileContentStore::kChunkSize, static_cast<off_t>(at));
      if (got >= 0) return {static_cast<std::size_t>(got), 0, false};
      if (errno != EINTR) return {0, errno, false};
    }
  }

  /// One read from the page cache that never waits for the disk: `would_block` when it would have (or
  /// when it gave nothing: that is confirmed as the end of the file by a read that may wait).
  ReadOutcome try_cached_read(std::uint8_t* into) {
    if (!nowait_) return {0, 0, true};
    iovec vector{into, LocalFileContentStore::kChunkSize};
    for (;;) {
      const ssize_t got = ::preadv2(fd_->get(), &vector, 1, static_cast<off_t>(offset_), RWF_NOWAIT);
      if (got > 0) return {static_cast<std::size_t>(got), 0, false};
      if (got == 0 || errno == EAGAIN) return {0, 0, true};
      if (errno == EINTR) continue;
      if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) {
        nowait_ = false;  // not offered here: every read goes to the pool
        return {0, 0, true};
      }
      return {0, errno, false};
    }
  }

  /// The buffer of the last chunk when nothing else holds it any more (a reader that copies each chunk
  /// and lets it go), else a new one.
  std::shared_ptr<std::uint8_t[]> take_buffer() {
    if (last_ && last_.use_count() == 1) {
      // The chunk was released (a release decrement), perhaps on another thread: its reads of the
      // bytes happen before the buffer is filled again.
      std::atomic_thread_fence(std::memory_order_acquire);
      return std::move(last_);
    }
    last_.reset();
    return std::make_shared_for_overwrite<std::uint8_t[]>(LocalFileContentStore::kChunkSize);
  }

  std::shared_ptr<Fd> fd_;  // reset at the end of the stream
  std::shared_ptr<std::uint8_t[]> last_;  // the buffer of the last chunk handed out
  std::filesystem::path path_;
  std::uint64_t offset_ = 0;
  bool nowait_ = true;
};

/// The extension part of a written file's name: from the MIME type, else from the display name. Only
/// its last component's text after the last "." is taken, so it holds neither "/" nor ".".
std::optional<std::string> extension_for(const std::optional<std::string>& mime,
                                         const std::optional<std::string>& display_name) {
  if (mime) {
    if (auto extension = detect::extension_for_mime(*mime)) return std::string(*extension);
  }
  if (display_name) {
    if (auto extension = detect::extension_of(*display_name); extension && !extension->empty()) {
      if (codec::is_valid_utf8(*extension) && extension->find('\0') == std::string_view::npos) {
        return std::string(*extension);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

LocalFileContentStore::LocalFileContentStore(std::filesystem::path root) : root_(std::move(root)) {
  std::error_code error;
  std::filesystem::create_directories(root_, error);
  if (!error && !std::filesystem::is_directory(root_, error) && !error) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) {
    throw ServiceError::request("LocalFileContentStore: failed to create root " + quoted_path(root_) + ": " +
                               error.message());
  }
}

std::string LocalFileContentStore::debug() const {
  std::string out = "LocalFileContentStore { root: ";
  codec::append_debug_quoted(out, root_.native());
  std::lock_guard guard(lock_);
  out += ", index: Mutex { data: {";
  bool first = true;
  for (const auto& [id, entry] : index_) {
    out += first ? "" : ", ";
    first = false;
    codec::append_debug_quoted(out, id);
    out += ": IndexEntry { path: ";
    codec::append_debug_quoted(out, entry.path.native());
    out += " }";
  }
  out += "} } }";
  return out;
}

std::filesystem::path LocalFileContentStore::lookup(const std::string& id) const {
  std::lock_guard guard(lock_);
  auto found = index_.find(id);
  if (found == index_.end()) throw internal_error("LocalFileContentStore: handle '" + id + "' not found");
  return found->second.path;
}

void LocalFileContentStore::insert(std::string id, IndexEntry entry) {
  std::lock_guard guard(lock_);
  index_.insert_or_assign(std::move(id), std::move(entry));
}

std::pair<std::string, std::filesystem::path> LocalFileContentStore::new_entry(
    const std::optional<std::string>& mime, const std::optional<std::string>& display_name) const {
  std::string id = new_content_id();
  std::string file_name = id;
  if (auto extension = extension_for(mime, display_name)) file_name += "." + *extension;
  return {std::move(id), root_ / file_name};
}

rt::Task<ContentHandle> LocalFileContentStore::put(ContentBody body, ContentHint hint) {
  switch (body.kind()) {
    case ContentBody::Kind::Bytes:
      co_return co_await put_bytes(std::move(std::get<ContentBody::Bytes>(body.value).data), std::move(hint));
    case ContentBody::Kind::LocalPath:
      co_return co_await put_path(std::move(std::get<ContentBody::LocalPath>(body.value).path), std::move(hint));
    case ContentBody::Kind::Stream:
      co_return co_await put_stream(std::move(std::get<ContentBody::Stream>(body.value).stream), std::move(hint));
    case ContentBody::Kind::Url:
    case ContentBody::Kind::ProviderFile:
      break;
  }
  throw ServiceError::unsupported(
      "LocalFileContentStore: only Bytes and LocalPath bodies are supported. Use InMemoryContentStore or a "
      "provider-file store for URL / ProviderFile references, or fetch the bytes first.");
}

// Written for g++ 12's coroutines: no structured bindings, no references to frame locals, and no
// lambda capture named like a local of the frame.
rt::Task<ContentHandle> LocalFileContentStore::put_bytes(std::vector<std::uint8_t> data, ContentHint hint) {
  detect::Detected detected =
      detect::detect_kind_and_mime(std::span<const std::uint8_t>(data), hint.mime_type, hint.display_name);
  std::optional<std::string> mime = hint.mime_type ? hint.mime_type : std::move(detected.mime);
  std::pair<std::string, std::filesystem::path> entry = new_entry(mime, hint.display_name);
  auto shared = std::make_shared<std::vector<std::uint8_t>>(std::move(data));
  auto job = rt::spawn_blocking([target = entry.second, shared] {
    Fd fd = create_new(target);
    PartialFile partial(target);
    int error = write_all(fd.get(), *shared);
    if (error == 0) error = fd.close();
    if (error != 0) throw file_error("write failed for", target, error);
    partial.commit();
  });
  co_await job;
  const std::uint64_t size = shared->size();
  insert(entry.first, IndexEntry{entry.second, true});
  co_return ContentHandle{std::move(entry.first), hint.kind_hint.value_or(detected.kind), std::move(mime), size,
                          std::move(hint.display_name)};
}

rt::Task<ContentHandle> LocalFileContentStore::put_path(std::filesystem::path path, ContentHint hint) {
  auto job = rt::spawn_blocking([target = path] {
    detect::Detected detected = detect::detect_from_path(target);
    std::optional<std::uint64_t> size;
    struct stat info{};
    if (::stat(target.c_str(), &info) == 0) size = static_cast<std::uint64_t>(info.st_size);
    return std::pair(std::move(detected), size);
  });
  std::pair<detect::Detected, std::optional<std::uint64_t>> found = co_await job;
  std::string id = new_content_id();
  ContentHandle handle{id, hint.kind_hint.value_or(found.first.kind),
                       hint.mime_type ? std::move(hint.mime_type) : std::move(found.first.mime),
                       found.second ? found.second : hint.byte_size, std::move(hint.display_name)};
  if (!handle.display_name && !path.filename().empty()) handle.display_name = codec::utf8_lossy(path.filename().native());
  insert(std::move(id), IndexEntry{std::move(path), false});
  co_return handle;
}

namespace {

/// Appends chunks of a stream to a file the store is writing, gathered into blocks so that small chunks
/// do not cost a blocking call each; removes the file unless committed.
class StreamFileWriter {
 public:
  static constexpr std::size_t kWriteBlock = 256 * 1024;

  StreamFileWriter(std::shared_ptr<Fd> fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)), partial_(path_), pending_(std::make_shared<std::vector<std::uint8_t>>()) {}

  rt::Task<void> append(const Chunk& chunk) {
    pending_->insert(pending_->end(), chunk.data(), chunk.data() + chunk.size());
    if (pending_->size() >= kWriteBlock) co_await flush_pending();
  }

  /// Writes what is pending and closes the file; its size as the file system reports it.
  rt::Task<std::optional<std::uint64_t>> finish() {
    co_await flush_pending();
    auto job = rt::spawn_blocking([file = fd_] {
      std::optional<std::uint64_t> size;
      struct stat info{};
      if (::fstat(file->get(), &info) == 0) size = static_cast<std::uint64_t>(info.st_size);
      return std::pair(file->close(), size);
    });
    std::pair<int, std::optional<std::uint64_t>> closed = co_await job;
    if (closed.first != 0) throw file_error("flush failed for", path_, closed.first);
    partial_.commit();
    co_return closed.second;
  }

 private:
  rt::Task<void> flush_pending() {
    if (pending_->empty()) co_return;
    auto job = rt::spawn_blocking([file = fd_, bytes = pending_] { return write_all(file->get(), *bytes); });
    const int error = co_await job;
    if (error != 0) throw file_error("write failed for", path_, error);
    pending_->clear();
  }

  std::shared_ptr<Fd> fd_;
  std::filesystem::path path_;
  PartialFile partial_;
  std::shared_ptr<std::vector<std::uint8_t>> pending_;
};

}  // namespace

rt::Task<ContentHandle> LocalFileContentStore::put_stream(ByteStream stream, ContentHint hint) {
  std::pair<std::string, std::filesystem::path> entry = new_entry(hint.mime_type, hint.display_name);
  auto job = rt::spawn_blocking([target = entry.second] { return create_new(target); });
  Fd created = co_await job;
  // A failed, or abandoned, put leaves nothing under the root.
  StreamFileWriter writer(std::make_shared<Fd>(std::move(created)), entry.second);
  for (;;) {
    std::optional<StreamItem> item = co_await stream.next();
    if (!item) break;
    if (auto* error = std::get_if<ServiceError>(&*item)) throw *error;
    co_await writer.append(std::get<Chunk>(*item));
  }
  const std::optional<std::uint64_t> size = co_await writer.finish();
  insert(entry.first, IndexEntry{entry.second, true});
  co_return ContentHandle{std::move(entry.first), hint.kind_hint.value_or(ContentKind::Other), std::move(hint.mime_type),
                          size, std::move(hint.display_name)};
}

rt::Task<ImageSource> LocalFileContentStore::resolve(ContentHandle handle) {
  co_return ImageSource::file(lookup(handle.id).native());
}

rt::Task<std::vector<std::uint8_t>> LocalFileContentStore::fetch_bytes(ContentHandle handle) {
  std::filesystem::path path = lookup(handle.id);
  auto job = rt::spawn_blocking([target = std::move(path)] { return read_whole(target); });
  co_return co_await job;
}

rt::Task<ByteStream> LocalFileContentStore::fetch_stream(ContentHandle handle) {
  std::filesystem::path path = lookup(handle.id);
  auto job = rt::spawn_blocking([target = path] {
    const int raw = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) throw file_error("failed to open", target, errno);
    return std::make_shared<Fd>(raw);
  });
  std::shared_ptr<Fd> fd = co_await job;
  co_return ByteStream(std::make_unique<FileSource>(std::move(fd), std::move(path)));
}

rt::Task<void> LocalFileContentStore::remove(ContentHandle handle) {
  std::optional<IndexEntry> removed;
  {
    std::lock_guard guard(lock_);
    auto found = index_.find(handle.id);
    if (found == index_.end()) co_return;
    removed = std::move(found->second);
    index_.erase(found);
  }
  // Only a file the store wrote itself is deleted; a registered file of the caller's stays.
  if (removed->written_here) {
    auto job = rt::spawn_blocking([target = std::move(removed->path)] { ::unlink(target.c_str()); });
    co_await job;
  }
}

}  // namespace ploven::llm::content
