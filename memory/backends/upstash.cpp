/*
 * Turns each memory operation into Redis commands written as JSON arrays, posts them over HTTP and
 * converts the JSON answers back to entries, flags or counts. A lone command goes through
 * `command`, a group of writes through `pipeline`; both send with `post` and check each answer
 * with `read_reply` before its content is used. Listing and searching take two steps, first the
 * ids from a set, then their entries through `fetch`. The public operations are plain functions
 * that hand a coroutine to `traced`, so the backend must outlive the task they return. Reply text
 * passes through `shown` or `json_text` before it enters an error made here.
 */
#include "memory/backends/upstash.h"

#include <arpa/inet.h>

#include <stdexcept>

#include "llm/providers/hosted/http_errors.h"
#include "memory/backends/key_value.h"
#include "memory/error.h"
#include "platform/codec/json_writer.h"
#include "platform/codec/record.h"
#include "platform/codec/text.h"
#include "platform/tracing/instrument.h"
#include "platform/tracing/tracing.h"

namespace ploven::memory {
namespace {

using namespace key_value;  // what the key-value backends share
constexpr std::string_view kTraceTarget = "ploven_memory_valkey::upstash";

/// The service's answer to one command: `result` (null when absent) and `error`.
struct UpstashReply {
  // A null result is a real answer, as for GET of a key that does not exist, so absence of the
  // member has to be detected in `read_reply`, before conversion.
  codec::Json result;
  std::optional<std::string> error;
};
inline const auto& record_spec(std::type_identity<UpstashReply>) {
  using codec::Presence;
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid. Both members are optional here because a reply normally carries just one of them.
  static const auto spec = codec::record<UpstashReply>(
      "struct UpstashReply", codec::field("result", &UpstashReply::result, Presence::Defaulted),
      codec::field("error", &UpstashReply::error, Presence::Defaulted));
  return spec;
}

// Reply text as an error shows it: the token replaced (servers echo it) and cut like any reply text.
std::string shown(std::string_view reply_text, const http::RequestCredentials& secrets) {
  // Redaction comes before the cut: a token cut in half would no longer match and its first part
  // would stay in the message.
  return llm::providers::cut_raw_body(secrets.redact(reply_text));
}

[[noreturn]] void throw_unreadable(const codec::JsonError& e, const http::RequestCredentials& secrets) {
  // The error is rebuilt from its detail alone, because a parser's message may quote the reply it
  // failed on.
  throw MemoryError::serialization(shown(MemoryError::from_json_error(e).detail(), secrets));
}

codec::Json read_json(std::string_view text, const http::RequestCredentials& secrets) {
  try {
    return codec::parse_json(text);
  } catch (const codec::JsonError& e) {
    throw_unreadable(e, secrets);
  }
}

/// One command's answer. A reply that is not an object naming its result or its error is malformed,
/// never an empty result.
UpstashReply read_reply(const codec::Json& value, const http::RequestCredentials& secrets) {
  // {"result":null} passes and means an empty answer, while {} is refused here; the record would
  // accept it, since both of its members may be absent.
  if (!value.is_object() || !(value.as_object().contains("result") || value.as_object().contains("error"))) {
    throw MemoryError::backend("Upstash: the reply names neither a result nor an error");
  }
  try {
    return codec::read_json_value<UpstashReply>(value);
  } catch (const codec::JsonError& e) {
    throw_unreadable(e, secrets);
  }
}

using Command = UpstashBackend::Command;

/// A command of a name and one argument.
Command command_of(std::string name, std::string argument) {
  Command command;
  command.push_back(std::move(name));
  command.push_back(std::move(argument));
  return command;
}

// A reply value as an error shows it: cut like any reply text.
std::string json_text(const codec::Json& value) { return llm::providers::cut_raw_body(codec::to_json_string(value)); }

// Writes one command as an array of strings, such as ["SCARD","ploven:memory:ids"]. It opens and
// closes only its own array, so `pipeline` can nest several in an outer one.
void write_command(codec::JsonWriter& out, const UpstashBackend::Command& command) {
  out.begin_array();
  for (const std::string& part : command) out.value(part);
  out.end_array();
}

// ---- reply conversions ----

std::optional<std::string> optional_string(const codec::Json& value) {
  // Null becomes nullopt, which `get` and `remove` take as "no such entry"; an empty string is
  // still a value.
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.as_string();
  throw MemoryError::backend("Upstash: expected string|null, got " + json_text(value));
}

// For replies that list set members. A null reply counts as an empty list, but a null inside the
// array is an error, since a set member is always a string.
std::vector<std::string> string_list(const codec::Json& value) {
  if (value.is_null()) return {};
  if (!value.is_array()) throw MemoryError::backend("Upstash: expected array, got " + json_text(value));
  std::vector<std::string> out;
  for (const codec::Json& element : value.as_array()) {
    if (element.is_null()) throw MemoryError::backend("Upstash: unexpected null in string array");
    if (!element.is_string()) throw MemoryError::backend("Upstash: expected string in array, got " + json_text(element));
    out.push_back(element.as_string());
  }
  return out;
}

// Unlike `string_list`, keeps null elements, because MGET answers null for a key that holds
// nothing: ["a",null] gives "a" and then nullopt, in the order of the keys asked for.
std::vector<std::optional<std::string>> mget_list(const codec::Json& value) {
  if (value.is_null()) return {};
  if (!value.is_array()) throw MemoryError::backend("Upstash: expected array, got " + json_text(value));
  std::vector<std::optional<std::string>> out;
  for (const codec::Json& element : value.as_array()) {
    if (element.is_null()) {
      out.emplace_back();
    } else if (element.is_string()) {
      out.emplace_back(element.as_string());
    } else {
      throw MemoryError::backend("Upstash: expected string|null in mget array, got " + json_text(element));
    }
  }
  return out;
}

// Accepts 3, refuses -1 or 1.5 as not a u64, and refuses "3" because a string is not a number. The
// two messages keep a bad number apart from a wrong type.
std::uint64_t count(const codec::Json& value) {
  if (value.is_u64()) return value.as_u64();
  if (value.is_number()) throw MemoryError::backend("Upstash: number " + json_text(value) + " is not a valid u64");
  throw MemoryError::backend("Upstash: expected number, got " + json_text(value));
}

/// Whether `host` (without port or brackets) names this machine: "localhost", 127.0.0.0/8 or ::1.
bool is_loopback(std::string host) {
  host = codec::ascii_lower(host);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

/// Refuses a REST URL the token must not travel to: anything but https, and plain http to a host other
/// than loopback.
void check_rest_url(std::string_view url) {
  const std::size_t colon = url.find("://");
  // A URL without "://" gets an empty scheme, which matches neither accepted one and so is refused
  // below.
  const std::string scheme = colon == std::string_view::npos ? "" : codec::ascii_lower(url.substr(0, colon));
  if (scheme == "https") return;
  if (scheme != "http") {
    throw std::invalid_argument("UpstashBackend: rest_url must be an https:// URL, got " + codec::debug_quoted_value(url));
  }
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host;
  if (authority.starts_with('[')) {
    // An IPv6 literal has colons of its own, so it is read up to "]" instead of the first ":";
    // "[::1]:80" gives "::1".
    host = std::string(authority.substr(1, authority.find(']') - 1));
  } else {
    host = std::string(authority.substr(0, authority.find(':')));
  }
  if (!is_loopback(host)) {
    throw std::invalid_argument(
        "UpstashBackend: refusing to send the REST token over plain http to " + codec::debug_quoted_value(host) +
        "; use an https:// URL (plain http is accepted for loopback hosts only)");
  }
}

}  // namespace

// The initialisers read members that are already set: `credentials_` is built from `rest_token_`,
// as the parameter has been moved from by then. `rest_token_` must therefore stay declared before
// `credentials_` in the class.
UpstashBackend::UpstashBackend(std::string rest_url, std::string rest_token, std::string prefix,
                               std::shared_ptr<http::HttpClient> client)
    : rest_url_(std::move(rest_url)),
      rest_token_(std::move(rest_token)),
      credentials_(http::RequestCredentials::of({{"Authorization", "Bearer " + rest_token_}})),
      prefix_(std::move(prefix)),
      client_(std::move(client)) {
  while (rest_url_.ends_with('/')) rest_url_.pop_back();
  check_rest_url(rest_url_);
}

// Sends one authorised JSON request and returns the body of a 2xx answer. A `ServiceError` from
// the client and any other status become backend errors, so callers only have to interpret the
// body.
rt::Task<std::string> UpstashBackend::post(std::string url, std::string body) const {
  http::HttpHeaders headers;
  headers.emplace_back("Authorization", "Bearer " + rest_token_);
  headers.emplace_back("Content-Type", "application/json");
  http::HttpRequest request{http::HttpMethod::Post, std::move(url), std::move(headers), std::move(body)};
  std::optional<http::HttpResponse> response;
  std::optional<std::string> failure;
  try {
    response = co_await client_->send(std::move(request));
  } catch (const ServiceError& e) {
    failure = e.what();
  }
  if (failure) throw MemoryError::backend("Upstash HTTP error: " + *failure);
  if (response->status < 200 || response->status > 299) {
    // The body of a failed request may be any bytes, so it is made valid UTF-8 before it is
    // redacted and cut.
    throw MemoryError::backend("Upstash " + std::to_string(response->status) +
                               " error: " + shown(codec::utf8_lossy(response->body), credentials_));
  }
  // The body is a member of a local, which a plain `co_return` would copy; the move avoids that.
  co_return std::move(response->body);
}

// Runs one command and returns its raw result; each caller picks the conversion that fits the
// command. An error in the reply wins over a result that comes with it.
rt::Task<codec::Json> UpstashBackend::command(Command command) const {
  codec::JsonWriter out;
  write_command(out, command);
  UpstashReply reply = read_reply(read_json(co_await post(rest_url_, std::move(out).take()), credentials_), credentials_);
  if (reply.error) throw MemoryError::backend("Upstash command error: " + shown(*reply.error, credentials_));
  co_return std::move(reply.result);
}

rt::Task<void> UpstashBackend::pipeline(std::vector<Command> commands) const {
  codec::JsonWriter out;
  out.begin_array();
  for (const Command& command : commands) write_command(out, command);
  out.end_array();
  const std::size_t sent = commands.size();
  // The path is appended directly, which relies on the constructor having removed trailing
  // slashes.
  const codec::Json answer = read_json(co_await post(rest_url_ + "/pipeline", std::move(out).take()), credentials_);
  if (!answer.is_array()) throw MemoryError::backend("Upstash: the pipeline reply is not an array");
  const auto& replies = answer.as_array();
  // One reply is expected for each command, so a short answer cannot pass for success: an entry
  // with two bands sends four commands, and three replies fail the put.
  if (replies.size() != sent) {
    throw MemoryError::backend("Upstash: the pipeline answered " + std::to_string(replies.size()) + " of " +
                               std::to_string(sent) + " commands");
  }
  // Results are dropped, since the writes sent here need only success; the first error found in
  // command order is thrown.
  for (const codec::Json& value : replies) {
    UpstashReply reply = read_reply(value, credentials_);
    if (reply.error) throw MemoryError::backend("Upstash pipeline error: " + shown(*reply.error, credentials_));
  }
}

// Reads the entries of `ids` with one MGET. Callers pass at least one id, because Redis rejects
// MGET without keys.
rt::Task<std::vector<StoredEntry>> UpstashBackend::fetch(std::vector<std::string> ids) const {
  Command mget{"MGET"};
  for (const std::string& id : ids) mget.push_back(Keys{prefix_}.entry(id));
  std::vector<std::optional<std::string>> values = mget_list(co_await command(std::move(mget)));
  std::vector<StoredEntry> entries;
  entries.reserve(values.size());
  for (const std::optional<std::string>& value : values) {
    // An id whose entry key is gone is passed over, so the result can be shorter than `ids`. A
    // value that is present but unreadable makes `read_entry` throw, and the whole call fails.
    if (value) entries.push_back(read_entry(*value));
  }
  co_return entries;
}

rt::Task<void> UpstashBackend::put(StoredEntry entry) {
  // Copied first because the call below moves `entry` as well, and the order in which arguments
  // are evaluated is not fixed.
  std::string id = entry.id;
  // The lambda captures nothing and takes everything as parameters: those live in the coroutine
  // frame, while captures would die with the temporary lambda. Only `self` is a reference.
  return traced(kTraceTarget, "put", {{"id", std::move(id)}}, [](const UpstashBackend& self, StoredEntry entry) -> rt::Task<void> {
    std::string value = write_entry(entry);  // nothing is sent when this fails
    co_await self.pipeline(key_value::put_commands(Keys{self.prefix_}, entry, std::move(value)));
  }(*this, std::move(entry)));
}

rt::Task<std::optional<StoredEntry>> UpstashBackend::get(std::string id) {
  std::string field = id;
  return traced(kTraceTarget, "get", {{"id", std::move(field)}},
                [](const UpstashBackend& self, std::string id) -> rt::Task<std::optional<StoredEntry>> {
                  Command get = command_of("GET", Keys{self.prefix_}.entry(id));
                  std::optional<std::string> value = optional_string(co_await self.command(std::move(get)));
                  if (!value) co_return std::nullopt;
                  // The value has to be an entry's JSON text; anything else surfaces as a memory
                  // error, not as a missing entry.
                  co_return read_entry(*value);
                }(*this, std::move(id)));
}

rt::Task<bool> UpstashBackend::remove(std::string id) {
  std::string field = id;
  return traced(kTraceTarget, "delete", {{"id", std::move(field)}}, [](const UpstashBackend& self, std::string id) -> rt::Task<bool> {
    const Keys keys{self.prefix_};
    // The entry is read before it is removed, because its stored value tells which band sets hold
    // the id.
    Command get = command_of("GET", keys.entry(id));
    std::optional<std::string> value = optional_string(co_await self.command(std::move(get)));
    if (!value) co_return false;
    const StoredEntry stored = read_entry(*value);  // unreadable: nothing is removed
    co_await self.pipeline(key_value::remove_commands(keys, id, stored.bands));
    co_return true;
  }(*this, std::move(id)));
}

rt::Task<std::vector<StoredEntry>> UpstashBackend::list() {
  return traced(kTraceTarget, "list", {}, [](const UpstashBackend& self) -> rt::Task<std::vector<StoredEntry>> {
    Command smembers = command_of("SMEMBERS", Keys{self.prefix_}.ids());
    std::vector<std::string> ids = string_list(co_await self.command(std::move(smembers)));
    // Without ids there is nothing to ask for, and the MGET would have no keys.
    if (ids.empty()) co_return std::vector<StoredEntry>{};
    co_return co_await self.fetch(std::move(ids));
  }(*this));
}

// Counts the members of the id set on the server; no entry is read.
rt::Task<std::uint64_t> UpstashBackend::len() {
  return traced(kTraceTarget, "len", {}, [](const UpstashBackend& self) -> rt::Task<std::uint64_t> {
    Command scard = command_of("SCARD", Keys{self.prefix_}.ids());
    co_return count(co_await self.command(std::move(scard)));
  }(*this));
}

rt::Task<std::vector<StoredEntry>> UpstashBackend::search_by_bands(std::vector<std::string> bands, std::uint64_t limit) {
  return traced(kTraceTarget, "search_by_bands", {{"limit", limit}},
                [](const UpstashBackend& self, std::vector<std::string> bands,
                   std::uint64_t limit) -> rt::Task<std::vector<StoredEntry>> {
                  // SUNION needs at least one key, so an empty search is answered without a
                  // request.
                  if (bands.empty()) co_return std::vector<StoredEntry>{};
                  Command sunion{"SUNION"};
                  for (const std::string& band : bands) sunion.push_back(Keys{self.prefix_}.band(band));
                  std::vector<std::string> ids = string_list(co_await self.command(std::move(sunion)));
                  // SUNION gives an id once even when it is in several of the sets, so the limit
                  // counts distinct ids. Sets have no order, so which ids stay is up to the
                  // server. A limit of 0 empties the list, and the next line returns.
                  if (ids.size() > limit) ids.resize(static_cast<std::size_t>(limit));
                  if (ids.empty()) co_return std::vector<StoredEntry>{};
                  co_return co_await self.fetch(std::move(ids));
                }(*this, std::move(bands), limit));
}

}  // namespace ploven::memory
