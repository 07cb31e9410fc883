/*
 * Helpers for stores that keep files behind an HTTP service. A local file is read on the blocking
 * pool, with its errno carried back and turned into the calling store's error text once the task
 * resumes. A streamed response is wrapped in a source that hands out chunks until the body ends or
 * fails, and a failure arrives as the last item instead of as an exception.
 */
#include "llm/content/stores/remote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "platform/codec/text.h"
#include "platform/runtime/runtime.h"

namespace ploven::llm::content::remote {

namespace {

/// The file's bytes, or the errno of the failure.
std::pair<std::vector<std::uint8_t>, int> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, errno};
  std::vector<std::uint8_t> out;
  struct stat info{};
  // Opening a directory read-only succeeds, so it is caught here and reported as EISDIR.
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    return {{}, EISDIR};
  }
  // `info` starts zeroed, so a failed fstat only skips the reservation. The cap keeps a huge
  // reported size from being allocated before a byte is read.
  if (info.st_size > 0) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(info.st_size, kMaxReserve)));
  std::vector<std::uint8_t> block(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return {{}, error};
    }
    if (got == 0) break;
    out.insert(out.end(), block.begin(), block.begin() + got);
  }
  ::close(fd);
  return {std::move(out), 0};
}

// Once done_ is set, by the end of the body or by an error, next gives nullopt and doesn't touch
// body_ again.
class ResponseSource final : public ByteStream::Source {
 public:
  ResponseSource(http::ByteChunkStream body, std::optional<std::uint64_t> size,
                 std::function<ServiceError(const ServiceError&)> map_error)
      : body_(std::move(body)), size_(size), map_error_(std::move(map_error)) {}

  rt::Task<std::optional<StreamItem>> next() override {
    if (done_) co_return std::nullopt;
    std::optional<ServiceError> failure;
    try {
      std::optional<std::string> chunk = co_await body_.next();
      if (!chunk) {
        done_ = true;
        co_return std::nullopt;
      }
      // The bytes are copied out of the string into a vector that the chunk owns, so the chunk
      // doesn't depend on this frame.
      co_return StreamItem(Chunk(std::vector<std::uint8_t>(chunk->begin(), chunk->end())));
    } catch (const ServiceError& error) {
      // Only a ServiceError becomes an item; an exception of another type passes through to the
      // caller.
      failure = map_error_(error);
    }
    done_ = true;
    co_return StreamItem(std::move(*failure));
  }
  std::optional<std::uint64_t> size_hint() const override { return size_; }

 private:
  http::ByteChunkStream body_;
  std::optional<std::uint64_t> size_;
  std::function<ServiceError(const ServiceError&)> map_error_;
  bool done_ = false;
};

}  // namespace

// The parameters are taken by value because the coroutine outlives the call that started it, and
// references to the caller's temporaries would dangle.
rt::Task<std::vector<std::uint8_t>> read_local_file(std::filesystem::path path, std::string store, std::string verb) {
  // The file system would take the path only up to the NUL: another file than the one named.
  if (path.native().find('\0') != std::string::npos) {
    throw ServiceError::request(store + ": " + verb + " '" + codec::utf8_lossy(path.native()) +
                                "': path contains a NUL character");
  }
  // The job gets its own copy of the path; the original is still needed for the error message
  // below.
  auto job = rt::spawn_blocking([path] { return read_whole(path); });
  std::pair<std::vector<std::uint8_t>, int> read = co_await job;
  if (read.second != 0) {
    throw ServiceError::request(store + ": " + verb + " '" + codec::utf8_lossy(path.native()) +
                               "': " + std::system_category().message(read.second));
  }
  co_return std::move(read.first);
}

ServiceError reply_error(const codec::JsonError& error) { return ServiceError::serialization(error.what()); }

namespace {
std::optional<std::string_view> after_scheme(std::string_view url, std::string& scheme) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  scheme = codec::ascii_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return url.substr(colon + 3);
}
}  // namespace

bool is_http_url(std::string_view url) noexcept {
  try {
    std::string scheme;
    std::optional<std::string_view> rest = after_scheme(url, scheme);
    if (!rest || rest->empty()) return false;
    const char first = rest->front();
    return first != '/' && first != '?' && first != '#' && first != '@';
  } catch (...) {
    // Lower-casing the scheme builds a string and may throw; in this noexcept function that would
    // end the program.
    return false;
  }
}

ByteStream body_stream(http::HttpStreamingResponse response, std::function<ServiceError(const ServiceError&)> map_error) {
  std::optional<std::uint64_t> size;
  if (std::optional<std::string_view> length = http::find_header(response.headers, "content-length")) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
    // The whole header value must be a number: "1024" gives 1024, while "12ab", an empty value or
    // one beyond 64 bits gives no hint. The stream ends where the body does and is not checked
    // against this size.
    if (error == std::errc() && end == length->data() + length->size()) size = value;
  }
  return ByteStream(std::make_unique<ResponseSource>(std::move(response.body), size, std::move(map_error)));
}

std::shared_ptr<http::HttpClient> default_client() { return http::StockHttpClient::create(http::HttpClientConfig{}); }

http::HttpRequest file_bytes_request(std::string url, http::HttpHeaders headers) {
  http::HttpRequest request{http::HttpMethod::Get, std::move(url), std::move(headers)};
  request.max_body_bytes = kFileBytesLimit;
  return request;
}

}  // namespace ploven::llm::content::remote
