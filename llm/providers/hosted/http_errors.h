#pragma once
// A failed provider reply as the model error: the one routine every provider hands a non-success status
// to (after mapping the few statuses it treats itself), so that every provider reports the same fields:
// who failed, where, the status, the provider's own message, the request id its support asks for, a
// bounded copy of the body and the delay it asked for. Pure functions of plain values: the transport
// passes the status, its header list and the body bytes. None of them can fail.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"

namespace ploven::llm::providers {

/// One response header (name, value), in the order the reply gave them.
using HeaderPair = std::pair<std::string, std::string>;
using HeaderSpan = std::span<const HeaderPair>;

/// The most of the body a `ProviderHttpError` keeps.
inline constexpr std::size_t kRawBodyLimit = 4096;

/// `ServiceError::ProviderHttp` for a reply whose body was read: the body decoded as UTF-8 (invalid
/// sequences become U+FFFD); `detail` from `parse_error_body`, cut like the body (a server may send a
/// message of any size); `request_id` from `find_request_id`; `raw_body` the decoded text cut by
/// `cut_raw_body`; `retry_after_ms` from `parse_retry_after`.
ServiceError provider_http_error(std::string_view provider, std::string_view endpoint, std::uint16_t status,
                                HeaderSpan headers, std::string_view body);

/// The same when the body was not read (streaming requests): no detail, an empty `raw_body`.
ServiceError provider_status_error(std::string_view provider, std::string_view endpoint, std::uint16_t status,
                                  HeaderSpan headers);

/// The delay in the first "retry-after" header (name in any letter case; later ones are not looked at):
/// its whole value read as a decimal number of seconds ("2", "0.25", "2e1"), times 1000, truncated and
/// saturated to 64 bits. nullopt for no header, an HTTP date or other text, surrounding blanks, and a
/// value that is negative or not finite.
std::optional<std::uint64_t> parse_retry_after(HeaderSpan headers);

/// The value of the first header named "x-fal-request-id", else "x-request-id", else "request-id"
/// (names in any letter case); nullopt when none is there. The value may be empty.
std::optional<std::string> find_request_id(HeaderSpan headers);

/// The provider's message in an error body: a JSON object (or array in the order detail, error,
/// message) whose "detail" and "message" are strings when present and "error" is any value. The first
/// of: detail; message; error when a string; error's "message" when error is an object and that member
/// is a string. nullopt for anything unreadable (not JSON, trailing text, a repeated member, a member
/// of the wrong type) or when none of them is there.
std::optional<std::string> parse_error_body(std::string_view text);

/// `text` when at most `kRawBodyLimit` bytes long; otherwise its first k bytes, k the largest character
/// boundary not above the limit, followed by " ... [truncated N bytes]" with N the bytes cut off. Every
/// text taken from a reply into an error goes through it.
std::string cut_raw_body(std::string text);
/// `cut_raw_body` of the body decoded as UTF-8 (invalid sequences become U+FFFD).
std::string reply_text_for_error(std::string_view body);

}  // namespace ploven::llm::providers
