/*
 * Runs each memory operation on a connection of its own, opened by `connect` and held in the
 * coroutine's frame until the operation ends. Reads go through `send` or `send_args`, and the
 * changes of a put or a remove go together through `transaction`. The reply helpers check the type
 * of what came back and move the text out. Failures of the client and replies of the wrong type
 * become backend errors that name the step, such as "Valkey list/mget error: ...". The tasks refer
 * to the backend, which must outlive them.
 */
#include "memory/backends/valkey.h"

#include "memory/backends/key_value.h"
#include "memory/error.h"
#include "platform/codec/json.h"
#include "platform/runtime/time.h"
#include "platform/tracing/instrument.h"
#include "platform/tracing/tracing.h"
#include "platform/valkey/client.h"
#include "platform/valkey/error.h"

namespace ploven::memory {
namespace {

using namespace key_value;  // what the key-value backends share
constexpr std::string_view kTraceTarget = "ploven_memory_valkey";

using valkey::Reply;

// A new connection for one operation; any failure (the time-out included) is "Valkey connection error".
rt::Task<valkey::DedicatedConnection> connect(const valkey::ConnectionSettings& settings) {
  // The options bound the steps inside the client, while `rt::timeout` below bounds the opening as
  // a whole.
  valkey::ClientOptions options;
  options.connect_timeout = ValkeyBackend::kConnectTimeout;
  options.response_timeout = ValkeyBackend::kResponseTimeout;
  options.handshake_timeout = ValkeyBackend::kConnectTimeout;  // opening, handshake included, within the connect timeout
  std::optional<valkey::DedicatedConnection> connection;
  try {
    connection = co_await rt::timeout(ValkeyBackend::kConnectTimeout, valkey::DedicatedConnection::open(settings, options));
  } catch (const valkey::Error& e) {
    throw MemoryError::backend("Valkey connection error: " + std::string(e.what()));
  }
  // Still empty without an exception means that the time ran out, so this case needs a message of
  // its own.
  if (!connection) {
    throw MemoryError::backend("Valkey connection error: timed out connecting to " + settings.endpoint() +
                               " (connection timeout 1000 ms) - IoError");
  }
  co_return std::move(*connection);
}

// Returns the error instead of throwing it, so that the `throw` stands at the call and the
// compiler sees that control ends there.
MemoryError backend_error(std::string_view step, const std::exception& e) {
  return MemoryError::backend("Valkey " + std::string(step) + " error: " + e.what());
}

// Wraps a finding of this code in a `valkey::Error`, so its message has the same form as one
// raised by the client.
MemoryError type_error(std::string_view step, std::string_view what) {
  return backend_error(step, valkey::Error(valkey::Error::Kind::Type, std::string(what)));
}

// A command whose failure becomes "Valkey {step} error: ...".
template <class... Args>
rt::Task<Reply> send(valkey::DedicatedConnection& connection, std::string_view step, const Args&... args) {
  // The arguments are copied into strings that live in this frame, and the views point at them, so
  // `parts` must not change while the command is awaited. `args` are references, often to
  // temporaries, so callers await the task in the expression that creates it.
  std::vector<std::string> parts{std::string(args)...};
  std::vector<std::string_view> views(parts.begin(), parts.end());
  try {
    co_return co_await connection.command(std::span<const std::string_view>(views));
  } catch (const valkey::Error& e) {
    throw backend_error(step, e);
  }
}

// The same as `send` for a command whose length is known only at run time, such as MGET or SUNION.
rt::Task<Reply> send_args(valkey::DedicatedConnection& connection, std::string_view step,
                          std::vector<std::string> parts) {
  std::vector<std::string_view> views(parts.begin(), parts.end());
  try {
    co_return co_await connection.command(std::span<const std::string_view>(views));
  } catch (const valkey::Error& e) {
    throw backend_error(step, e);
  }
}

// MULTI, the commands, EXEC in one exchange; an error reply anywhere, or an aborted EXEC, fails it. The
// replies of the commands themselves are not looked at.
rt::Task<void> transaction(valkey::DedicatedConnection& connection, std::string_view step,
                           std::vector<std::vector<std::string>> commands) {
  // The list is wrapped in place: the four commands of an entry with two bands become six, from
  // MULTI to EXEC.
  commands.insert(commands.begin(), {"MULTI"});
  commands.push_back({"EXEC"});
  std::vector<Reply> replies;
  try {
    replies = co_await connection.pipeline(commands);
  } catch (const valkey::Error& e) {
    throw backend_error(step, e);
  }
  // Checked in order, so when the server refuses to queue a command, its own error is reported and
  // not the later one from EXEC.
  for (const Reply& reply : replies) {
    if (reply.is_error()) throw backend_error(step, valkey::Error(valkey::Error::Kind::Response, reply.text()));
  }
  // The last reply is the one to EXEC, and nil there means that none of the commands ran.
  if (replies.back().is_nil()) throw type_error(step, "the transaction was aborted");
}

// Nil becomes nullopt, the sign of a missing key. Only a bulk string counts as text, so a status
// reply is a type error. The reply is taken by value so that its text can be moved out.
std::optional<std::string> text_of(Reply reply, std::string_view step) {
  if (reply.is_nil()) return std::nullopt;
  if (reply.kind() != Reply::Kind::Bulk) throw type_error(step, "the reply is not a string");
  return std::move(reply.text());
}

// Used for replies that list set members; one element that is not a bulk string fails the whole
// list.
std::vector<std::string> texts_of(Reply reply, std::string_view step) {
  if (reply.kind() != Reply::Kind::Array) throw type_error(step, "the reply is not an array");
  std::vector<std::string> out;
  out.reserve(reply.elements().size());
  for (Reply& element : reply.elements()) {
    if (element.kind() != Reply::Kind::Bulk) throw type_error(step, "an element of the reply is not a string");
    out.push_back(std::move(element.text()));
  }
  return out;
}

// The entries of the MGET of `keys` (nils passed over); the first unreadable value fails the whole.
rt::Task<std::vector<StoredEntry>> fetch(valkey::DedicatedConnection& connection, std::string_view step,
                                         std::vector<std::string> keys) {
  // `keys` must be full entry keys, since only the command name is added here. Callers turn ids
  // into keys first and never pass an empty list, which the server would reject.
  keys.insert(keys.begin(), "MGET");
  Reply reply = co_await send_args(connection, step, std::move(keys));
  if (reply.kind() != Reply::Kind::Array) throw type_error(step, "the reply is not an array");
  std::vector<StoredEntry> entries;
  entries.reserve(reply.elements().size());
  for (Reply& value : reply.elements()) {
    if (value.is_nil()) continue;
    if (value.kind() != Reply::Kind::Bulk) throw type_error(step, "an element of the reply is not a string");
    // Entries keep the order of the keys, but there may be fewer of them than keys because of the
    // skipped nils.
    entries.push_back(read_entry(value.text()));
  }
  co_return entries;
}

}  // namespace

// Only the settings are prepared here; connecting is left to each operation, so an unreachable
// server shows up there.
ValkeyBackend::ValkeyBackend(std::string_view url) : settings_(valkey::ConnectionSettings::parse(url)) {}

rt::Task<void> ValkeyBackend::put(StoredEntry entry) {
  // The id for the span is copied before the call below moves `entry`, as the order of argument
  // evaluation is not fixed.
  std::string id = entry.id;
  return traced(kTraceTarget, "put", {{"id", std::move(id)}}, [](const ValkeyBackend& self, StoredEntry entry) -> rt::Task<void> {
    std::string value = write_entry(entry);  // nothing is sent when this fails
    // Opened after the entry has been serialised, so a failure there costs no connection.
    valkey::DedicatedConnection connection = co_await connect(self.settings_);
    co_await transaction(connection, "put", key_value::put_commands(Keys{self.prefix_}, entry, std::move(value)));
  }(*this, std::move(entry)));
}

rt::Task<std::optional<StoredEntry>> ValkeyBackend::get(std::string id) {
  std::string field = id;
  return traced(kTraceTarget, "get", {{"id", std::move(field)}},
                [](const ValkeyBackend& self, std::string id) -> rt::Task<std::optional<StoredEntry>> {
                  valkey::DedicatedConnection connection = co_await connect(self.settings_);
                  // The step is given twice: once for failures of the command, once for a reply of
                  // the wrong type.
                  std::optional<std::string> value =
                      text_of(co_await send(connection, "get", "GET", Keys{self.prefix_}.entry(id)), "get");
                  if (!value) co_return std::nullopt;
                  co_return read_entry(*value);
                }(*this, std::move(id)));
}

rt::Task<bool> ValkeyBackend::remove(std::string id) {
  std::string field = id;
  return traced(kTraceTarget, "delete", {{"id", std::move(field)}}, [](const ValkeyBackend& self, std::string id) -> rt::Task<bool> {
    valkey::DedicatedConnection connection = co_await connect(self.settings_);
    const Keys keys{self.prefix_};
    // The stored value is needed for its bands, which name the sets that the id must leave. The
    // step "delete/get" tells a failure of this read from one of the removal.
    std::optional<std::string> value =
        text_of(co_await send(connection, "delete/get", "GET", keys.entry(id)), "delete/get");
    if (!value) co_return false;
    const StoredEntry stored = read_entry(*value);  // unreadable: nothing is removed
    co_await transaction(connection, "delete", key_value::remove_commands(keys, id, stored.bands));
    co_return true;
  }(*this, std::move(id)));
}

rt::Task<std::vector<StoredEntry>> ValkeyBackend::list() {
  return traced(kTraceTarget, "list", {}, [](const ValkeyBackend& self) -> rt::Task<std::vector<StoredEntry>> {
    valkey::DedicatedConnection connection = co_await connect(self.settings_);
    std::vector<std::string> ids =
        texts_of(co_await send(connection, "list/smembers", "SMEMBERS", Keys{self.prefix_}.ids()), "list/smembers");
    // An empty store ends here, before an MGET without keys could be sent.
    if (ids.empty()) co_return std::vector<StoredEntry>{};
    // Each id is replaced by its entry key in the same vector, which `fetch` then takes over.
    for (std::string& id : ids) id = Keys{self.prefix_}.entry(id);
    co_return co_await fetch(connection, "list/mget", std::move(ids));
  }(*this));
}

rt::Task<std::uint64_t> ValkeyBackend::len() {
  return traced(kTraceTarget, "len", {}, [](const ValkeyBackend& self) -> rt::Task<std::uint64_t> {
    valkey::DedicatedConnection connection = co_await connect(self.settings_);
    Reply reply = co_await send(connection, "len", "SCARD", Keys{self.prefix_}.ids());
    // The sign is checked before the cast, which would turn -1 into 18446744073709551615.
    if (reply.kind() != Reply::Kind::Integer || reply.integer() < 0) throw type_error("len", "the reply is not a count");
    co_return static_cast<std::uint64_t>(reply.integer());
  }(*this));
}

rt::Task<std::vector<StoredEntry>> ValkeyBackend::search_by_bands(std::vector<std::string> bands, std::uint64_t limit) {
  return traced(kTraceTarget, "search_by_bands", {{"limit", limit}},
                [](const ValkeyBackend& self, std::vector<std::string> bands,
                   std::uint64_t limit) -> rt::Task<std::vector<StoredEntry>> {
                  // Answered before connecting, because SUNION without keys is an error.
                  if (bands.empty()) co_return std::vector<StoredEntry>{};
                  valkey::DedicatedConnection connection = co_await connect(self.settings_);
                  std::vector<std::string> command{"SUNION"};
                  for (const std::string& band : bands) command.push_back(Keys{self.prefix_}.band(band));
                  std::vector<std::string> ids =
                      texts_of(co_await send_args(connection, "search/sunion", std::move(command)), "search/sunion");
                  // The limit is applied to ids, before the entries are read: with five ids and a
                  // limit of 2, two keys are fetched. Ids whose entry is missing are not made up
                  // for, so fewer than `limit` may come back.
                  if (ids.size() > limit) ids.resize(static_cast<std::size_t>(limit));
                  if (ids.empty()) co_return std::vector<StoredEntry>{};
                  for (std::string& id : ids) id = Keys{self.prefix_}.entry(id);
                  // The same connection serves both commands, so a search connects once.
                  co_return co_await fetch(connection, "search/mget", std::move(ids));
                }(*this, std::move(bands), limit));
}

}  // namespace ploven::memory
