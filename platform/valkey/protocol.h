#pragma once
// The Redis protocol (RESP2) on its own, without sockets: commands to bytes and bytes to replies.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ploven::valkey {

/// One server reply. A plain value; bulk strings are binary-safe.
class Reply {
 public:
  enum class Kind : unsigned char { Nil, Status, Error, Integer, Bulk, Array };

  Reply() = default;  // nil
  static Reply status(std::string text) { return Reply(Kind::Status, std::move(text)); }
  static Reply error(std::string text) { return Reply(Kind::Error, std::move(text)); }
  static Reply bulk(std::string bytes) { return Reply(Kind::Bulk, std::move(bytes)); }
  static Reply integer(std::int64_t value);
  static Reply array(std::vector<Reply> elements);

  Kind kind() const noexcept { return kind_; }
  bool is_nil() const noexcept { return kind_ == Kind::Nil; }
  bool is_error() const noexcept { return kind_ == Kind::Error; }
  /// The integer of an Integer reply (0 otherwise).
  std::int64_t integer() const noexcept { return integer_; }
  /// The text of a Status or Error reply, or the bytes of a Bulk reply (empty otherwise).
  const std::string& text() const noexcept { return text_; }
  std::string& text() noexcept { return text_; }
  /// The elements of an Array reply (empty otherwise).
  const std::vector<Reply>& elements() const noexcept { return elements_; }
  std::vector<Reply>& elements() noexcept { return elements_; }

  friend bool operator==(const Reply&, const Reply&) = default;

 private:
  Reply(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::Nil;
  std::int64_t integer_ = 0;
  std::string text_;
  std::vector<Reply> elements_;
};

/// Appends one command, an array of bulk strings, to `out` (hiredis's formatter).
void encode_command(std::string& out, std::span<const std::string_view> args);
std::string encode_command(std::span<const std::string_view> args);

/// Turns the bytes a server sends into replies (hiredis's reader), bounded: a reply that would need
/// more than `max_reply_bytes` of input, or an array that claims more elements than that many bytes
/// could carry, is a protocol error. One connection's reader; not for concurrent use.
class ReplyReader {
 public:
  static constexpr std::size_t kDefaultMaxReplyBytes = std::size_t{1} << 30;

  explicit ReplyReader(std::size_t max_reply_bytes = kDefaultMaxReplyBytes);
  ~ReplyReader();
  ReplyReader(ReplyReader&&) noexcept;
  ReplyReader& operator=(ReplyReader&&) noexcept;

  /// Hands over bytes read from the connection.
  void feed(std::span<const char> bytes);
  /// The next complete reply, or nullopt when more bytes are needed. Throws valkey::Error (Protocol)
  /// on bytes that are not the protocol; the reader is unusable afterwards.
  std::optional<Reply> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ploven::valkey
