// The streaming half of the local-file content store: a streamed put and `fetch_stream`.

#include <sys/stat.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>

#include "llm/content/stores/local_file.h"
#include "llm/content/stores/local_file_io.h"
#include "platform/runtime/runtime.h"

namespace ploven::llm::content {

namespace {

using local_file::Fd;
using local_file::file_error;

/// The file behind `fd` as a stream of chunks, one held at a time. A read first tries the page cache
/// without blocking (RWF_NOWAIT) on the task's own thread; only what would wait for the disk, and every
/// read on a file system that cannot promise that, goes to the blocking pool. A read error is the last
/// item; at the end of the file, or after an error, the file is closed.
/// Each chunk is what one read of at most kChunkSize bytes gave, into a buffer that no chunk still held
/// shares (a chunk handed out is never written again).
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
    co_return item_of(outcome, std::move(buffer));
  }

  ByteStream::Polled try_next() override {
    if (!fd_) return {false, std::nullopt};
    std::shared_ptr<std::uint8_t[]> buffer = take_buffer();
    ReadOutcome outcome = try_cached_read(buffer.get());
    if (outcome.would_block) {
      last_ = std::move(buffer);  // still free for the read that may wait
      return {};
    }
    return {false, item_of(outcome, std::move(buffer))};
  }

 private:
  struct ReadOutcome {
    std::size_t size = 0;  // 0 at the end of the file
    int error = 0;
    bool would_block = false;
  };

  /// The item a read into `buffer` gave: its chunk, or an error or the end, which close the file.
  std::optional<StreamItem> item_of(const ReadOutcome& outcome, std::shared_ptr<std::uint8_t[]> buffer) {
    if (outcome.error != 0) {
      fd_.reset();
      last_.reset();
      return StreamItem(file_error("read error for", path_, outcome.error));
    }
    if (outcome.size == 0) {
      fd_.reset();
      last_.reset();
      return std::nullopt;
    }
    offset_ += outcome.size;
    last_ = buffer;
    const std::span<const std::uint8_t> bytes(buffer.get(), outcome.size);
    return StreamItem(Chunk(std::shared_ptr<const void>(std::move(buffer)), bytes));
  }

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

/// Appends chunks of a stream to a file the store is writing, gathered into blocks so that small chunks
/// do not cost a blocking call each; removes the file unless finished.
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
    auto job = rt::spawn_blocking([file = fd_, bytes = pending_] { return local_file::write_all(file->get(), *bytes); });
    const int error = co_await job;
    if (error != 0) throw file_error("write failed for", path_, error);
    pending_->clear();
  }

  std::shared_ptr<Fd> fd_;
  std::filesystem::path path_;
  local_file::PartialFile partial_;
  std::shared_ptr<std::vector<std::uint8_t>> pending_;
};

}  // namespace

rt::Task<ContentHandle> LocalFileContentStore::put_stream(ByteStream stream, ContentHint hint) {
  std::pair<std::string, std::filesystem::path> entry = new_entry(hint.mime_type, hint.display_name);
  auto job = rt::spawn_blocking([target = entry.second] { return local_file::create_new(target); });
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

rt::Task<ByteStream> LocalFileContentStore::fetch_stream(ContentHandle handle) {
  std::filesystem::path path = lookup(handle.id);
  auto job = rt::spawn_blocking([target = path] { return std::make_shared<Fd>(local_file::open_to_read(target)); });
  std::shared_ptr<Fd> fd = co_await job;
  co_return ByteStream(std::make_unique<FileSource>(std::move(fd), std::move(path)));
}

}  // namespace ploven::llm::content
