#include "model-cache/hub/hub.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/core/file_write.h"
#include "platform/retry/retry_policy.h"
#include "model-cache/dirs.h"
#include "model-cache/hub/files.h"
#include "model-cache/hub/url.h"
#include "platform/codec/text.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace ploven::model_cache::hub {

namespace fs = std::filesystem;

std::optional<std::string_view> header_value(const Headers& headers, std::string_view name) noexcept {
  for (const auto& [key, value] : headers) {
    if (codec::ascii_equals_ignoring_case(key, name)) {
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

namespace {

constexpr int kMaxRedirects = 10;
/// Bytes a range task gathers before handing them to the blocking pool in one write.
constexpr std::size_t kWriteBuffer = 2 * 1024 * 1024;

/// A failure worth another attempt: a broken connection, a throttled or failing server.
class Retryable : public HubError {
 public:
  using HubError::HubError;
};

/// The bytes fetched cannot be one version of the file (it changed on the host during the transfer, or
/// a resumed transfer met another version): the download starts again from the resolve, once.
class Restart : public HubError {
 public:
  using HubError::HubError;
};

/// The downloads one call may start: the first, and one more after a Restart.
constexpr int kDownloadAttempts = 2;

/// Whether an etag is a sha256 of the content (64 hexadecimal digits), which the bytes can be checked
/// against; other etags (a git object id) name a version without a checkable digest.
bool is_sha256(std::string_view etag) {
  return etag.size() == 64 && std::all_of(etag.begin(), etag.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool same_digest(std::string_view a, std::string_view b) {
  return codec::ascii_equals_ignoring_case(a, b);
}

/// A name the server chose, usable as one path component: letters, digits, ".", "_" and "-", not "."
/// or "..", at most 255 bytes.
bool is_safe_component(std::string_view name) noexcept {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

/// An ETag without its weak marker and quotes.
std::string normalise_etag(std::string_view etag) {
  if (etag.substr(0, 2) == "W/") etag.remove_prefix(2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return std::string(etag);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

/// The range a 206 reply covers ("bytes a-b/n"): its first byte and the total, when present.
struct ContentRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view text) {
  if (text.substr(0, 6) != "bytes ") return std::nullopt;
  text.remove_prefix(6);
  std::size_t dash = text.find('-');
  std::size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto first = parse_u64(text.substr(0, dash));
  if (!first) return std::nullopt;
  ContentRange range{*first, parse_u64(text.substr(slash + 1))};
  return range;
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_retryable_status(std::uint16_t status) { return status == 408 || status == 429 || status >= 500; }

template <class F>
auto blocking(F f) -> rt::Task<std::invoke_result_t<F>> {
  auto handle = rt::spawn_blocking(std::move(f));
  co_return co_await handle;
}

/// What the hub says of one file at a revision.
struct Metadata {
  std::string commit;
  std::string etag;
  std::uint64_t size = 0;
  std::string download_url;
};

/// What every request of one download shares, owned jointly by the download and its range tasks.
struct Session {
  std::shared_ptr<Transport> transport;
  std::optional<std::string> endpoint_origin;
  std::optional<std::string> token;
  engine::RetryConfig retry;

  /// One request to `url`; the token goes only to the endpoint's origin. Transport failures are
  /// Retryable.
  rt::Task<FetchResponse> send(std::string url, Headers headers) const {
    if (token && origin_of(url) == endpoint_origin) headers.emplace_back("authorization", "Bearer " + *token);
    std::string failure;
    try {
      FetchRequest request{url, std::move(headers)};
      co_return co_await transport->fetch(std::move(request));
    } catch (const std::exception& error) {
      failure = error.what();
    }
    throw Retryable("request to " + without_query(url) + " failed: " + failure);
  }

  /// `send`, following redirects (each hop decides the token afresh).
  rt::Task<FetchResponse> send_following(std::string url, Headers headers) const {
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
      FetchResponse response = co_await send(url, headers);
      if (!is_redirect(response.status)) co_return response;
      url = next_hop(url, response);
    }
    throw HubError("too many redirects from " + without_query(url));
  }

  static std::string next_hop(const std::string& url, const FetchResponse& response) {
    auto location = header_value(response.headers, "location");
    if (!location) throw HubError("redirect without a location from " + without_query(url));
    if (auto scheme = scheme_of(*location); scheme && *scheme != "http" && *scheme != "https") {
      throw HubError("redirect to the foreign scheme \"" + shown(*scheme, 32) + "\" from " + without_query(url));
    }
    auto next = resolve_location(url, *location);
    if (!next) throw HubError("redirect to an unusable location from " + without_query(url));
    return *next;
  }

  /// Waits before retry `retry` (0-based); throws `failure` once the retries are spent.
  rt::Task<void> before_retry(std::uint32_t retry, const HubError& failure) const {
    if (retry >= this->retry.max_retries) throw HubError(failure.what());
    std::uint64_t ms = retry::retry_delay_ms(this->retry, retry, std::nullopt, this->retry.jitter ? retry::draw_jitter_percent() : 0);
    co_await rt::sleep(retry::retry_wait(ms));
  }
};

std::string status_failure(std::uint16_t status, const std::string& url) {
  std::string text = "request to " + without_query(url) + " failed with HTTP status " + std::to_string(status);
  if (status == 401 || status == 403) text += " (access denied: the repository may be gated or private)";
  if (status == 404) text += " (repository or file not found)";
  return text;
}

/// What one hop's reply names of the file: its commit, etag and size, each missing when the reply
/// leaves it out. The views point into the reply's headers.
struct HopNames {
  std::optional<std::string_view> commit;
  std::optional<std::string_view> etag;
  std::optional<std::uint64_t> size;

  bool complete() const { return commit && etag && size; }
};

/// The names of a hop's reply to `url`. The size is x-linked-size, else the total of a ranged reply's
/// content-range, else a whole reply's content-length.
HopNames hop_names(const FetchResponse& response, const std::string& url) {
  const Headers& headers = response.headers;
  HopNames names;
  names.commit = header_value(headers, "x-repo-commit");
  names.etag = header_value(headers, "x-linked-etag");
  if (!names.etag) names.etag = header_value(headers, "etag");
  if (auto linked = header_value(headers, "x-linked-size")) {
    names.size = parse_u64(*linked);
    if (!names.size) {
      throw HubError("the hub's reply for " + without_query(url) + " gives an unusable x-linked-size \"" +
                     shown(*linked, 64) + "\"");
    }
  }
  if (!names.size && response.status == 206) {
    if (auto range = header_value(headers, "content-range")) {
      if (auto parsed = parse_content_range(*range)) names.size = parsed->total;
    }
  }
  if (!names.size && response.status == 200) {
    if (auto length = header_value(headers, "content-length")) names.size = parse_u64(*length);
  }
  return names;
}

/// The metadata a hop's reply to `url` names, checked; the bytes are fetched from `download_url`.
Metadata checked_metadata(const HopNames& names, std::string download_url, const std::string& url) {
  if (!names.commit) throw HubError("the hub's reply for " + without_query(url) + " names no commit");
  if (!names.etag) throw HubError("the hub's reply for " + without_query(url) + " has no etag");
  if (!names.size) throw HubError("the hub's reply for " + without_query(url) + " gives no size");
  Metadata metadata;
  metadata.download_url = std::move(download_url);
  metadata.commit = std::string(*names.commit);
  metadata.etag = normalise_etag(*names.etag);
  metadata.size = *names.size;
  if (!is_safe_component(metadata.commit)) throw HubError("the hub named an unusable commit");
  if (!is_safe_component(metadata.etag)) throw HubError("the hub named an unusable etag");
  return metadata;
}

/// The metadata of `url` (a resolve URL): a one-byte ranged GET, its redirects followed one by one
/// until a hop names the file's commit, etag and size.
rt::Task<Metadata> resolve_metadata(const Session& session, std::string url) {
  for (std::uint32_t attempt = 0;; ++attempt) {
    std::optional<Retryable> failure;
    try {
      std::string current = url;
      for (int hop = 0;; ++hop) {
        if (hop > kMaxRedirects) throw HubError("too many redirects from " + without_query(url));
        Headers probe{{"range", "bytes=0-0"}};
        FetchResponse response = co_await session.send(current, std::move(probe));
        response.body.reset();
        const bool redirect = is_redirect(response.status);
        if (!redirect && response.status != 200 && response.status != 206) {
          if (is_retryable_status(response.status)) throw Retryable(status_failure(response.status, current));
          throw HubError(status_failure(response.status, current));
        }
        const HopNames names = hop_names(response, current);
        if (!redirect) co_return checked_metadata(names, current, current);
        std::string next = Session::next_hop(current, response);
        if (names.complete()) co_return checked_metadata(names, std::move(next), current);
        current = std::move(next);
      }
    } catch (const Retryable& error) {
      failure.emplace(error);
    }
    co_await session.before_retry(attempt, *failure);
  }
}

/// The .part file of one transfer and how much of it is complete, shared by its range tasks. The
/// complete prefix (written to the .prefix file as ranges finish, and precisely when the transfer
/// ends) is where a later transfer resumes. Chunks are handed out in order, so only those between the
/// complete prefix and the last one handed out are tracked: the state stays as small as the ranges in
/// flight, whatever size the server announced.
class Assembly {
 public:
  Assembly(std::shared_ptr<FileHandle> part, FileHandle prefix_file, std::uint64_t base, std::uint64_t size,
           std::uint64_t chunk_size)
      : part_(std::move(part)),
        prefix_file_(std::move(prefix_file)),
        base_(base),
        size_(size),
        chunk_size_(chunk_size),
        chunk_count_((size - base) / chunk_size + ((size - base) % chunk_size != 0 ? 1 : 0)),
        prefix_(base) {}

  std::uint64_t chunk_count() const { return chunk_count_; }
  std::uint64_t chunk_start(std::uint64_t index) const { return base_ + index * chunk_size_; }
  std::uint64_t chunk_end(std::uint64_t index) const {
    const std::uint64_t start = chunk_start(index);
    return start + std::min(chunk_size_, size_ - start);
  }
  const std::shared_ptr<FileHandle>& part() const { return part_; }

  void flushed(std::uint64_t index, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    open_[index].flushed += bytes;
  }
  void done(std::uint64_t index) {
    std::lock_guard lock(mutex_);
    open_[index].done = true;
    // Finished chunks right after the prefix join it.
    for (auto first = open_.begin(); first != open_.end() && first->first == prefix_chunks_ && first->second.done;
         first = open_.erase(first)) {
      prefix_ += first->second.flushed;
      ++prefix_chunks_;
    }
    save_locked();
  }
  /// Compares the version a reply names (its ETag) with the one this transfer fetches, which the first
  /// reply naming one sets. Throws Restart when they differ.
  void check_version(const Headers& headers) {
    auto etag = header_value(headers, "etag");
    if (!etag) return;
    std::lock_guard lock(mutex_);
    if (!version_) {
      version_ = std::string(*etag);
    } else if (*version_ != *etag) {
      throw Restart("the file changed on the file host during the download");
    }
  }
  /// What a range request sends as If-Range: the version's ETag once known and strong, so that a host
  /// holding another version answers with the whole new file instead of a range of it.
  std::optional<std::string> if_range() const {
    std::lock_guard lock(mutex_);
    if (!version_ || version_->starts_with("W/")) return std::nullopt;
    return version_;
  }

  /// Records the complete prefix as it stands; never fails.
  void save() noexcept {
    std::lock_guard lock(mutex_);
    save_locked();
  }

 private:
  struct Chunk {
    std::uint64_t flushed = 0;
    bool done = false;
  };

  void save_locked() noexcept {
    // The prefix, and the written start of the chunk that follows it.
    std::uint64_t prefix = prefix_;
    if (auto next = open_.find(prefix_chunks_); next != open_.end()) prefix += next->second.flushed;
    try {
      store_number(prefix_file_.fd(), prefix);
    } catch (...) {
      // The record only spares bytes on the next attempt; a failed write costs those bytes, not data.
    }
  }

  std::shared_ptr<FileHandle> part_;
  FileHandle prefix_file_;
  std::uint64_t base_;
  std::uint64_t size_;
  std::uint64_t chunk_size_;
  std::uint64_t chunk_count_;
  mutable std::mutex mutex_;
  std::optional<std::string> version_;  // the file host's ETag of the version fetched
  std::uint64_t prefix_;             // base_ and the bytes of the chunks [0, prefix_chunks_), all done
  std::uint64_t prefix_chunks_ = 0;
  std::map<std::uint64_t, Chunk> open_;  // chunks handed out and not yet part of the prefix
};

/// Writes the bytes of one range into the .part file on the blocking pool, one buffer behind the
/// network: a buffer is written while the next one fills, so the connection keeps flowing. Used by one
/// task.
class RangeWriter {
 public:
  RangeWriter(std::shared_ptr<Assembly> assembly, std::uint64_t index, std::uint64_t offset)
      : assembly_(std::move(assembly)), index_(index), offset_(offset) {}

  /// Where the next bytes go.
  std::uint64_t offset() const { return offset_ + buffer_.size(); }

  /// Takes `data` (the bytes at `offset()`); a full buffer is handed to the blocking pool once the
  /// previous write has finished.
  rt::Task<void> add(std::string_view data) {
    if (buffer_.capacity() == 0) buffer_.reserve(kWriteBuffer);
    buffer_.append(data);
    if (buffer_.size() >= kWriteBuffer) co_await hand_over();
  }

  /// Writes everything taken so far and waits for it.
  rt::Task<void> drain() {
    co_await hand_over();
    co_await wait_pending();
  }

 private:
  rt::Task<void> wait_pending() {
    if (!pending_) co_return;
    rt::JoinHandle<void> pending = std::move(*pending_);
    pending_.reset();
    co_await pending;
    assembly_->flushed(index_, pending_bytes_);
  }

  rt::Task<void> hand_over() {
    co_await wait_pending();
    if (buffer_.empty()) co_return;
    pending_bytes_ = buffer_.size();
    auto write = [file = assembly_->part(), data = std::move(buffer_), at = offset_] { write_at(file->fd(), data, at); };
    pending_ = rt::spawn_blocking(std::move(write));
    offset_ += pending_bytes_;
    buffer_ = std::string();
  }

  std::shared_ptr<Assembly> assembly_;
  std::uint64_t index_;
  std::uint64_t offset_;  // where `buffer_` goes
  std::string buffer_;
  std::optional<rt::JoinHandle<void>> pending_;
  std::uint64_t pending_bytes_ = 0;
};

/// Checks the head of the reply to a range request for bytes [position, end) of a file of `file_size`
/// bytes: Retryable for a status worth another attempt, Restart when the host answers with another
/// version or size, HubError for any other reply that does not carry exactly those bytes.
void check_range_reply(const FetchResponse& response, std::uint64_t position, std::uint64_t end,
                       std::uint64_t file_size, bool sent_if_range, const std::string& url) {
  if (response.status == 206) {
    auto range = header_value(response.headers, "content-range");
    auto parsed = range ? parse_content_range(*range) : std::nullopt;
    if (!parsed || parsed->first != position) throw HubError("the file host sent another byte range than asked");
    if (parsed->total && *parsed->total != file_size) {
      // The hub described another version than the host serves (or one of them lies).
      throw Restart("the file host gives the size " + std::to_string(*parsed->total) + " where the hub gave " +
                     std::to_string(file_size));
    }
  } else if (response.status == 200) {
    if (position == 0 && end == file_size) return;
    // Asked for a range of one version, the host sent a whole file: the version it holds is another.
    if (sent_if_range) throw Restart("the file changed on the file host during the download");
    throw HubError("the file host does not serve byte ranges");
  } else if (is_retryable_status(response.status)) {
    throw Retryable(status_failure(response.status, url));
  } else {
    throw HubError(status_failure(response.status, url));
  }
}

/// Fetches chunk `index` into the .part file, resuming after a broken connection where it stopped.
rt::Task<void> fetch_chunk(std::shared_ptr<const Session> session, std::shared_ptr<Assembly> assembly, std::string url,
                           std::uint64_t index, std::uint64_t file_size, Progress& progress) {
  std::uint64_t position = assembly->chunk_start(index);
  const std::uint64_t end = assembly->chunk_end(index);
  for (std::uint32_t attempt = 0;; ++attempt) {
    std::optional<Retryable> failure;
    RangeWriter writer(assembly, index, position);
    try {
      Headers request_headers{{"range", "bytes=" + std::to_string(position) + "-" + std::to_string(end - 1)}};
      const std::optional<std::string> version = assembly->if_range();
      if (version) request_headers.emplace_back("if-range", *version);
      FetchResponse response = co_await session->send_following(url, std::move(request_headers));
      check_range_reply(response, position, end, file_size, version.has_value(), url);
      assembly->check_version(response.headers);
      while (writer.offset() < end) {
        std::optional<std::string> piece;
        try {
          piece = co_await response.body->next();
        } catch (const std::exception& error) {
          throw Retryable(std::string("the download of ") + without_query(url) + " broke off: " + error.what());
        }
        if (!piece) break;
        std::uint64_t take = std::min<std::uint64_t>(piece->size(), end - writer.offset());
        co_await progress.advance(take);
        co_await writer.add(std::string_view(*piece).substr(0, static_cast<std::size_t>(take)));
      }
      co_await writer.drain();
      if (writer.offset() < end) throw Retryable("the download of " + without_query(url) + " ended early");
      assembly->done(index);
      co_return;
    } catch (const Retryable& error) {
      failure.emplace(error);
    }
    // Bytes received are written before the next attempt, which asks for the rest.
    co_await writer.drain();
    position = writer.offset();
    co_await session->before_retry(attempt, *failure);
  }
}

/// One range worker: takes chunks in order until none is left.
rt::Task<void> range_worker(std::shared_ptr<const Session> session, std::shared_ptr<Assembly> assembly, std::string url,
                            std::uint64_t file_size, std::shared_ptr<std::atomic<std::uint64_t>> next,
                            std::unique_ptr<Progress> progress) {
  for (;;) {
    std::uint64_t index = next->fetch_add(1);
    if (index >= assembly->chunk_count()) co_return;
    co_await fetch_chunk(session, assembly, url, index, file_size, *progress);
  }
}

/// Removes a transfer's .part and .prefix files, so that the next one starts from nothing.
void discard_transfer(const fs::path& part_path, const fs::path& prefix_path) noexcept {
  std::error_code ignored;
  fs::remove(part_path, ignored);
  fs::remove(prefix_path, ignored);
}

/// Saves the complete prefix however the transfer ends (a failure, or its task dropped).
struct SavePrefix {
  std::shared_ptr<Assembly> assembly;
  ~SavePrefix() {
    if (assembly) assembly->save();
  }
};

/// Removes a transfer's .part and .prefix files when its frame goes before the transfer ended (the
/// download was dropped or cancelled). The blob's lock is still held then: the lock file's handle lives
/// in the caller's frame. Writes still in flight land in the removed file.
struct DiscardWhenDropped {
  fs::path part_path;
  fs::path prefix_path;
  bool ended = false;
  ~DiscardWhenDropped() {
    if (!ended) discard_transfer(part_path, prefix_path);
  }
};

/// A transfer's .part file, cut to its complete prefix (`base`), and its .prefix file.
struct OpenedPart {
  std::shared_ptr<FileHandle> part;
  FileHandle prefix;
  std::uint64_t base;
};

/// Opens the .part file where an earlier transfer left it: its complete prefix as the .prefix file says,
/// never past the file's own size or the blob's. A .prefix that is not a regular file (a FIFO, a symbolic
/// link, an empty folder left under its name) says nothing, and is removed to make way for the one this
/// transfer writes; a folder with files in it stays, and the transfer fails on it.
OpenedPart open_part(const fs::path& part_path, const fs::path& prefix_path, std::uint64_t size) {
  auto part = std::make_shared<FileHandle>(open_for_writing(part_path));
  std::uint64_t base = std::min({load_number(prefix_path).value_or(0), file_size(part->fd()), size});
  truncate_to(part->fd(), base);
  std::error_code ignored;
  if (const fs::file_type kind = fs::symlink_status(prefix_path, ignored).type();
      kind != fs::file_type::regular && kind != fs::file_type::not_found && kind != fs::file_type::none) {
    fs::remove(prefix_path, ignored);
  }
  FileHandle prefix = open_for_writing(prefix_path);
  store_number(prefix.fd(), base);
  return OpenedPart{std::move(part), std::move(prefix), base};
}

/// Fetches the chunks of `assembly` with up to `max_parallel` range tasks. Returns why the bytes fetched
/// cannot be one version of the file, when a range found it changed; throws the first other failure.
rt::Task<std::optional<std::string>> fetch_ranges(std::shared_ptr<const Session> session, const HubConfig& config,
                                                  const std::string& url, std::uint64_t size,
                                                  std::shared_ptr<Assembly> assembly, Progress& progress) {
  SavePrefix save{assembly};
  auto next = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto workers = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::size_t>(config.max_parallel, 1), assembly->chunk_count()));
  rt::TaskSet<void> tasks;
  for (std::size_t i = 0; i < workers; ++i) tasks.spawn(range_worker(session, assembly, url, size, next, progress.copy()));
  try {
    while (auto finished = co_await tasks.join_next()) {
      finished->get();  // the first failure ends the transfer; dropping the set stops the other ranges
    }
  } catch (const Restart& restart) {
    co_return std::string(restart.what());
  }
  co_return std::nullopt;
}

/// Checks the complete .part file and renames it to the blob.
void place_blob(const FileHandle& part, const fs::path& part_path, const fs::path& prefix_path, const fs::path& blob,
                std::uint64_t size, const std::string& etag, bool resumed) {
  std::uint64_t got = file_size(part.fd());
  if (got != size) {
    throw HubError("the transfer ended with " + std::to_string(got) + " of " + std::to_string(size) + " bytes");
  }
  // Bytes that are not the file the etag names are never kept: a resumed prefix of another version,
  // a size that lied, a host that changed the file between ranges without saying so.
  if (is_sha256(etag)) {
    const std::string digest = sha256_hex(part.fd(), size);
    if (!same_digest(digest, etag)) {
      discard_transfer(part_path, prefix_path);
      std::string text = "the downloaded bytes have the sha256 " + digest + ", not " + etag;
      if (resumed) throw Restart(text);
      throw HubError(text);
    }
  }
  // On the disk before it has the blob's name: a crash then cannot leave a blob of missing bytes.
  while (::fsync(part.fd()) != 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "fsync " + part_path.string());
  }
  files::rename_into_place(part_path, blob);
  std::error_code ignored;
  fs::remove(prefix_path, ignored);
}

/// Fetches the blob into `blob` (through its .part file), reporting to `progress`.
rt::Task<void> transfer(std::shared_ptr<const Session> session, const HubConfig& config, const Metadata& metadata,
                        const fs::path& blob, const std::string& filename, Progress& progress) {
  fs::path part_path = blob;
  part_path += ".part";
  fs::path prefix_path = part_path;
  prefix_path += ".prefix";
  const std::uint64_t size = metadata.size;
  auto open = [part_path, prefix_path, size] { return open_part(part_path, prefix_path, size); };
  OpenedPart opened = co_await blocking(std::move(open));
  // A transfer that is dropped (its download cancelled) removes its partial file; one that fails keeps
  // it, and the next transfer resumes from its complete prefix.
  DiscardWhenDropped dropped{part_path, prefix_path};
  try {
    co_await progress.start(size, filename);
    co_await progress.advance(opened.base);

    auto assembly = std::make_shared<Assembly>(opened.part, std::move(opened.prefix), opened.base, size,
                                               std::max<std::uint64_t>(config.chunk_size, 1));
    // Why the bytes fetched cannot be one version of the file.
    std::optional<std::string> changed =
        co_await fetch_ranges(session, config, metadata.download_url, size, assembly, progress);
    if (changed) {
      // Writes still in flight land in the old file, which the next transfer no longer names.
      auto discard = [part_path, prefix_path] { discard_transfer(part_path, prefix_path); };
      co_await blocking(std::move(discard));
      throw Restart(*changed);
    }
    auto place = [part = opened.part, part_path, prefix_path, blob, size, etag = metadata.etag, resumed = opened.base > 0] {
      place_blob(*part, part_path, prefix_path, blob, size, etag, resumed);
    };
    co_await blocking(std::move(place));
  } catch (...) {
    dropped.ended = true;
    throw;
  }
  dropped.ended = true;
  co_await progress.finish();
}

/// Runs file-system work, turning its failures into HubError.
template <class F>
rt::Task<std::invoke_result_t<F>> file_step(const char* what, F f) {
  std::string failure;
  try {
    co_return co_await blocking(std::move(f));
  } catch (const HubError&) {
    throw;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  throw HubError(std::string(what) + ": " + failure);
}

/// One download: resolves `url`, fetches the blob unless the cache holds it, and records the entry.
/// Throws Restart when the bytes fetched cannot be one version of the file.
rt::Task<fs::path> fetch_into_cache(const HubClient& client, std::shared_ptr<Session> session, const RepoHandle& repo,
                                    const std::string& filename, const std::string& url, Progress& progress) {
  Metadata metadata = co_await resolve_metadata(*session, url);

  const fs::path folder = client.repo_folder(repo.repo_id);
  const fs::path blobs = folder / "blobs";
  const fs::path blob = blobs / metadata.etag;
  const fs::path pointer = folder / "snapshots" / metadata.commit / filename;
  auto create = [blobs, pointer, folder] {
    fs::create_directories(blobs);
    fs::create_directories(pointer.parent_path());
    fs::create_directories(folder / "refs");
  };
  co_await file_step("could not create the hub cache folders", std::move(create));

  if (!names_regular_file(blob)) {
    fs::path lock_path = blob;
    lock_path += ".lock";
    // Another process fetching the same blob holds this lock until its blob is in place.
    auto take_lock = [lock_path] { return lock_file(lock_path); };
    FileHandle lock = co_await file_step("could not lock the hub cache entry", std::move(take_lock));
    if (!names_regular_file(blob)) co_await transfer(session, client.config(), metadata, blob, filename, progress);
  }

  std::string target;
  for (std::size_t depth = std::count(filename.begin(), filename.end(), '/'); depth > 0; --depth) target += "../";
  target += "../../blobs/" + metadata.etag;
  auto record = [folder, revision = repo.revision, commit = metadata.commit, pointer, target, blobs, filename] {
    replace_file_text(folder / "refs" / revision, commit);
    replace_symlink(pointer, target);
    // The entry must lead to the blob itself, not through a link planted elsewhere.
    fs::path resolved = fs::canonical(pointer);
    fs::path store = fs::canonical(blobs);
    if (resolved.parent_path() != store) throw HubError("the hub cache entry for " + shown(filename) + " leads outside the cache");
  };
  co_await file_step("could not record the download in the hub cache", std::move(record));
  co_return pointer;
}

}  // namespace

bool is_plain_relative(const std::string& name) noexcept {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string_view part(name.data() + start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return name.find('\0') == std::string::npos;
}

HubConfig HubConfig::for_user() {
  std::optional<fs::path> home = home_dir();
  if (!home) throw HubError("could not determine the home directory for the hub cache");
  HubConfig config;
  config.cache_dir = *home / ".cache" / "huggingface" / "hub";
  std::ifstream file(*home / ".cache" / "huggingface" / "token");
  if (file) {
    std::stringstream text;
    text << file.rdbuf();
    std::string token(codec::trim_ascii_whitespace(text.str()));
    if (!token.empty()) config.token = std::move(token);
  }
  return config;
}

HubClient::HubClient(HubConfig config) : config_(std::move(config)) {
  while (!config_.endpoint.empty() && config_.endpoint.back() == '/') config_.endpoint.pop_back();
  if (!origin_of(config_.endpoint)) throw HubError("the hub endpoint is not an http(s) URL");
  if (!config_.transport) config_.transport = default_transport();
  if (!config_.transport) throw HubError("this build has no HTTP transport");
}

fs::path HubClient::repo_folder(const std::string& repo_id) const {
  std::string folder = "models--";
  for (char c : repo_id) {
    if (c == '/') {
      folder += "--";
    } else {
      folder += c;
    }
  }
  return config_.cache_dir / folder;
}

rt::Task<fs::path> HubClient::download(RepoHandle repo, std::string filename, Progress& progress) const {
  if (!is_plain_relative(repo.repo_id)) throw HubError("invalid repository id: " + shown(repo.repo_id));
  if (!is_plain_relative(filename)) throw HubError("invalid file name: " + shown(filename));
  if (!is_safe_component(repo.revision)) throw HubError("invalid revision: " + shown(repo.revision));
  auto session = std::make_shared<Session>();
  session->transport = config_.transport;
  session->endpoint_origin = origin_of(config_.endpoint);
  session->token = config_.token;
  session->retry = config_.retry;

  std::string url = config_.endpoint + "/" + encode_path(repo.repo_id) + "/resolve/" + encode_path(repo.revision) + "/" +
                    encode_path(filename);
  for (int attempt = 1;; ++attempt) {
    std::string restart;
    try {
      co_return co_await fetch_into_cache(*this, session, repo, filename, url, progress);
    } catch (const Restart& error) {
      restart = error.what();
    }
    if (attempt == kDownloadAttempts) throw HubError(restart);
  }
}

/// A listing of a few hundred thousand files fits; a reply beyond it is refused, not held.
constexpr std::size_t kMaxListingBytes = 64 * 1024 * 1024;

namespace {

/// The whole body, at most kMaxListingBytes; HubBodyError when it cannot be read.
rt::Task<std::string> read_body(BodyReader* reader, std::string url) {
  std::string body;
  std::string failure;
  try {
    while (reader != nullptr) {
      std::optional<std::string> piece = co_await reader->next();
      if (!piece) break;
      body += *piece;
      if (body.size() > kMaxListingBytes) {
        throw HubError("the reply is larger than " + std::to_string(kMaxListingBytes) + " bytes");
      }
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) throw HubBodyError("reading the reply from " + without_query(url) + " failed: " + failure);
  co_return body;
}

}  // namespace

rt::Task<ListingReply> HubClient::listing(RepoHandle repo) const {
  std::string revision;
  for (const char c : encode_path(repo.revision)) {
    if (c == '/') {
      revision += "%2F";
    } else {
      revision += c;
    }
  }
  const std::string url = config_.endpoint + "/api/models/" + encode_path(repo.repo_id) + "/revision/" + revision;
  Session session;
  session.transport = config_.transport;
  session.endpoint_origin = origin_of(config_.endpoint);
  session.token = config_.token;
  FetchResponse response = co_await session.send(url, {});
  std::string body = co_await read_body(response.body.get(), url);
  ListingReply reply;
  reply.status = response.status;
  reply.body = codec::utf8_lossy(body);
  co_return reply;
}

}  // namespace ploven::model_cache::hub
