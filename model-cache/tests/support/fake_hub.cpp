/*
 * Answers the model cache's hub requests from an in-memory file map. A resolve probe gets a
 * redirect whose location carries the file's etag, and a later blob request is matched back to the
 * file by that etag. `fetch` logs each request and chooses the reply under `mutex_`; the setters
 * arm counters that `serve_blob` uses up one blob request at a time. The body is handed over as a
 * `PieceReader`, which is read after `fetch` has let go of the lock.
 */
#include "model-cache/tests/support/fake_hub.h"

#include <stdexcept>

namespace ploven::model_cache::testing {

namespace {

constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

/// Delivers `body` in pieces; throws after `break_after` bytes when set.
class PieceReader final : public hub::BodyReader {
 public:
  PieceReader(std::string body, std::size_t piece, std::optional<std::uint64_t> break_after,
              std::optional<std::uint64_t> stall_after = std::nullopt, rt::Notify* never = nullptr,
              std::atomic<bool>* stalled = nullptr)
      : body_(std::move(body)), piece_(piece), break_after_(break_after), stall_after_(stall_after), never_(never),
        stalled_(stalled) {}
  rt::Task<std::optional<std::string>> next() override {
    // Tested before the end of the body, so a break set at exactly the body's size throws instead
    // of ending normally. A body shorter than the limit ends without a throw.
    if (break_after_ && sent_ >= *break_after_) throw std::runtime_error("connection reset by peer");
    if (stall_after_ && sent_ >= *stall_after_) {
      // The flag is set before the wait, so a test that polls `stalled()` learns of it while this
      // task is suspended.
      stalled_->store(true);
      co_await never_->notified();
    }
    if (sent_ >= body_.size()) co_return std::nullopt;
    std::size_t take = std::min(piece_, body_.size() - sent_);
    // Cutting the piece makes `sent_` land exactly on the limit. A 2500-byte body with pieces of
    // 1000 and a break after 1500 gives 1000 bytes, then 500, then the throw.
    if (break_after_) take = std::min<std::size_t>(take, *break_after_ - sent_);
    if (stall_after_) take = std::min<std::size_t>(take, *stall_after_ - sent_);
    std::string out = body_.substr(sent_, take);
    sent_ += take;
    co_return out;
  }

 private:
  std::string body_;
  std::size_t piece_;
  std::optional<std::uint64_t> break_after_;
  std::optional<std::uint64_t> stall_after_;
  rt::Notify* never_;
  std::atomic<bool>* stalled_;
  std::size_t sent_ = 0;
};

// These bodies have no break or stall, so the armed faults touch only what `serve_blob` sends.
hub::FetchResponse reply(std::uint16_t status, hub::Headers headers = {}, std::string body = {}) {
  hub::FetchResponse response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::make_unique<PieceReader>(std::move(body), 1000, std::nullopt);
  return response;
}

}  // namespace

// Adding the same name again replaces the entry. The default etag is hashed from the key alone, so
// new content keeps the old etag unless the caller passes another one.
void FakeHub::add_file(const std::string& repo_id, const std::string& filename, std::string content,
                       std::optional<std::string> etag) {
  std::lock_guard lock(mutex_);
  std::string key = repo_id + "/" + filename;
  std::string tag = etag.value_or("etag-" + std::to_string(std::hash<std::string>{}(key)));
  files_[key] = File{std::move(content), std::move(tag)};
}

void FakeHub::break_bodies_after(std::uint64_t bytes, int times) {
  std::lock_guard lock(mutex_);
  break_after_ = bytes;
  break_times_ = times;
}

void FakeHub::stall_bodies_after(std::uint64_t bytes, int times) {
  std::lock_guard lock(mutex_);
  stall_after_ = bytes;
  stall_times_ = times;
}

void FakeHub::fail_blob_requests(std::uint16_t status, int times) {
  std::lock_guard lock(mutex_);
  fail_status_ = status;
  fail_times_ = times;
}

std::vector<FakeHub::Request> FakeHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeHub::Request> FakeHub::blob_requests() const {
  std::vector<Request> out;
  // `requests()` takes the lock and returns a copy. Locking here as well would deadlock on the
  // non-recursive mutex, and moving out of the copy leaves the log intact.
  for (Request& request : requests()) {
    auto range = hub::header_value(request.headers, "range");
    if (!range || *range != "bytes=0-0") out.push_back(std::move(request));
  }
  return out;
}

rt::Task<hub::FetchResponse> FakeHub::fetch(hub::FetchRequest request) {
  std::lock_guard lock(mutex_);
  // Logged before any reply is chosen, so requests that end in 404 or an armed failure are seen
  // too.
  requests_.push_back({request.url, request.headers});
  const std::string resolve_prefix = std::string(kEndpoint) + "/";
  const std::string blob_prefix = std::string(same_host ? kEndpoint : kFileHost) + "/blob/";
  auto probe = hub::header_value(request.headers, "range");
  const bool is_probe = probe && *probe == "bytes=0-0";
  if (request.url.rfind(resolve_prefix, 0) == 0 && request.url.find("/resolve/") != std::string::npos && is_probe) {
    // "{repo}/resolve/{revision}/{file}": files of another revision than main were added as "{repo}@{revision}".
    std::string rest = request.url.substr(resolve_prefix.size());
    const std::size_t marker = rest.find("/resolve/");
    // 9 is the length of "/resolve/". For "org/m/resolve/abc/dir/w.bin" the marker is at 5 and
    // `file_at` is 17, which gives revision "abc" and key "org/m@abc/dir/w.bin". Later slashes
    // stay in the file name.
    const std::size_t file_at = rest.find('/', marker + 9);
    const std::string revision = rest.substr(marker + 9, file_at - marker - 9);
    std::string key = rest.substr(0, marker) + (revision == "main" ? "" : "@" + revision) + "/" + rest.substr(file_at + 1);
    auto found = files_.find(key);
    if (found == files_.end()) co_return reply(404, {{"x-error-code", "EntryNotFound"}}, "Entry not found");
    const File& file = found->second;
    std::string etag = forced_etag.value_or(file.etag);
    // The location keeps the stored etag even when `forced_etag` changes the header, because the
    // blob lookup below finds the file by it.
    co_return reply(302, {{"location", blob_prefix + file.etag + "?signature=secret"},
                          {"x-linked-etag", "\"" + etag + "\""},
                          {"x-linked-size", std::to_string(file.content.size())},
                          {"x-repo-commit", forced_commit.value_or(kCommit)}});
  }
  if (request.url.rfind(blob_prefix, 0) == 0) {
    std::string etag = request.url.substr(blob_prefix.size());
    etag = etag.substr(0, etag.find('?'));
    // Files that share an etag are served from the first one in key order.
    for (const auto& [key, file] : files_) {
      if (file.etag == etag) co_return serve_blob(file, request);
    }
  }
  co_return reply(404);
}

// Called by `fetch` with `mutex_` held, which guards the counters; it must not lock again. An
// armed failure returns first and so uses up no break or stall.
hub::FetchResponse FakeHub::serve_blob(const File& file, const hub::FetchRequest& request) {
  if (fail_times_ > 0) {
    --fail_times_;
    return reply(fail_status_);
  }
  std::optional<std::uint64_t> break_after;
  if (break_times_ > 0) {
    --break_times_;
    // The limit counts bytes of this body, not file offsets: a range that starts at 500 with a
    // break after 1000 stops at file offset 1500.
    break_after = break_after_;
  }
  std::optional<std::uint64_t> stall_after;
  if (stall_times_ > 0) {
    --stall_times_;
    stall_after = stall_after_;
  }
  std::uint64_t first = 0;
  std::uint64_t last = file.content.empty() ? 0 : file.content.size() - 1;
  std::uint16_t status = 200;
  if (auto range = hub::header_value(request.headers, "range")) {
    std::string text(range->substr(6));
    first = std::stoull(text.substr(0, text.find('-')));
    // The end is inclusive and is clamped to the content. "bytes=500-9999" on 2000 bytes gives 500
    // to 1999, a body of 1500 bytes and "bytes 500-1999/2000".
    last = std::min<std::uint64_t>(std::stoull(text.substr(text.find('-') + 1)), file.content.size() - 1);
    status = 206;
  }
  std::string body = file.content.empty() ? std::string() : file.content.substr(first, last - first + 1);
  hub::FetchResponse response;
  response.status = status;
  if (status == 206) {
    response.headers.emplace_back("content-range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                       std::to_string(file.content.size()));
  }
  // The reader owns its bytes but points at this hub's `never_` and `stalled_`, so the hub must
  // outlive it.
  response.body = std::make_unique<PieceReader>(std::move(body), piece_size, break_after, stall_after, &never_, &stalled_);
  return response;
}

}  // namespace ploven::model_cache::testing
