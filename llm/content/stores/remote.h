#pragma once
// What the file-service stores (fal storage, Gemini, OpenAI and Anthropic files) share: reading a local
// file off the runtime's workers, the response body as a byte stream, reply-parsing errors, and the
// checks on URLs the stores follow.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/content/store.h"
#include "platform/http/http.h"
#include "platform/codec/json.h"

namespace ploven::llm::content::remote {

/// Reads the whole file on the blocking pool. Fails with ServiceError::Request
/// "{store}: {verb} '{path}': {the operating system's text}", or "...: path contains a NUL character" for
/// a path holding a NUL byte, which is not opened.
rt::Task<std::vector<std::uint8_t>> read_local_file(std::filesystem::path path, std::string store,
                                                    std::string verb);

/// ServiceError::Serialization with the reader's text and its position.
ServiceError reply_error(const codec::JsonError& error);

/// Whether `url` is an absolute http:// or https:// URL with a host (scheme compared without case).
bool is_http_url(std::string_view url) noexcept;


/// The bytes of a text.
inline std::vector<std::uint8_t> to_bytes(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string to_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

/// A byte stream over a response body: chunks pass unchanged; a transport failure becomes the error
/// `map_error` makes of it. Its size hint is the response's Content-Length when one was sent.
ByteStream body_stream(http::HttpStreamingResponse response, std::function<ServiceError(const ServiceError&)> map_error);

/// A client of the stock configuration the factories use (60 s request, 10 s connect, no user agent).
std::shared_ptr<http::HttpClient> default_client();

/// A GET of a stored file read whole into memory (`fetch_bytes`): file services accept files of several
/// hundred MiB (up to 2 GiB), more than the transport's default cap on a body held in memory.
http::HttpRequest file_bytes_request(std::string url, http::HttpHeaders headers = {});
inline constexpr std::size_t kFileBytesLimit = std::size_t{2} << 30;

}  // namespace ploven::llm::content::remote
