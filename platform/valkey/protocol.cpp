#include "platform/valkey/protocol.h"

#include <hiredis/hiredis.h>

#include <climits>
#include <vector>

#include "platform/valkey/error.h"

namespace ploven::valkey {

Reply Reply::integer(std::int64_t value) {
  Reply reply(Kind::Integer, {});
  reply.integer_ = value;
  return reply;
}

Reply Reply::array(std::vector<Reply> elements) {
  Reply reply(Kind::Array, {});
  reply.elements_ = std::move(elements);
  return reply;
}

void encode_command(std::string& out, std::span<const std::string_view> args) {
  if (args.size() > static_cast<std::size_t>(INT_MAX)) throw Error(Error::Kind::InvalidClientConfig, "command has too many arguments");
  std::vector<const char*> pointers;
  std::vector<std::size_t> lengths;
  pointers.reserve(args.size());
  lengths.reserve(args.size());
  for (std::string_view arg : args) {
    pointers.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* formatted = nullptr;
  int length = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()), pointers.data(), lengths.data());
  if (length < 0 || formatted == nullptr) throw std::bad_alloc();
  out.append(formatted, static_cast<std::size_t>(length));
  redisFreeCommand(formatted);
}

std::string encode_command(std::span<const std::string_view> args) {
  std::string out;
  encode_command(out, args);
  return out;
}

namespace {

struct ReaderFree {
  void operator()(redisReader* reader) const noexcept { redisReaderFree(reader); }
};

// The reader builds our Reply values itself, each bulk string copied once out of its input buffer: the
// root is allocated (and freed by `free_reply` when the reader drops a reply it was building), every
// element is built in place in its array, whose room is reserved when the array begins, so that the
// pointer handed back for a nested array stays valid while its own elements arrive.
Reply* place(const redisReadTask* task, Reply value) {
  if (task->parent == nullptr) return new Reply(std::move(value));
  auto& elements = static_cast<Reply*>(task->parent->obj)->elements();
  elements.push_back(std::move(value));
  return &elements.back();
}

// The reader's callbacks return nullptr when memory runs out (the reader then fails): no exception may
// cross its C code.
void* create_string(const redisReadTask* task, char* text, std::size_t length) noexcept {
  try {
    std::string bytes(text, length);
    switch (task->type) {
      case REDIS_REPLY_STATUS: return place(task, Reply::status(std::move(bytes)));
      case REDIS_REPLY_ERROR: return place(task, Reply::error(std::move(bytes)));
      default: return place(task, Reply::bulk(std::move(bytes)));
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* create_integer(const redisReadTask* task, long long value) noexcept {
  try {
    return place(task, Reply::integer(value));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* create_nil(const redisReadTask* task) noexcept {
  try {
    return place(task, Reply());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void free_reply(void* reply) noexcept { delete static_cast<Reply*>(reply); }

}  // namespace

struct ReplyReader::State {
  std::unique_ptr<redisReader, ReaderFree> reader;
  redisReplyObjectFunctions functions{};
  std::size_t max_reply_bytes = 0;
  std::size_t in_progress_bytes = 0;  // bytes fed since the last complete reply began
  bool array_too_large = false;

  static void* create_array(const redisReadTask* task, int elements) {
    auto* state = static_cast<State*>(task->privdata);
    // Every element takes at least three bytes on the wire (":0\r\n" is four), so a larger count is a lie.
    if (elements < 0 || static_cast<std::size_t>(elements) > state->max_reply_bytes / 3) {
      state->array_too_large = true;
      return nullptr;
    }
    try {
      std::vector<Reply> room;
      room.reserve(static_cast<std::size_t>(elements));
      return place(task, Reply::array(std::move(room)));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  [[noreturn]] void fail(std::string description) {
    reader.reset();
    throw Error(Error::Kind::Protocol, std::move(description));
  }
};

ReplyReader::ReplyReader(std::size_t max_reply_bytes) : state_(std::make_unique<State>()) {
  state_->reader.reset(redisReaderCreate());
  if (!state_->reader) throw std::bad_alloc();
  state_->functions.createString = &create_string;
  state_->functions.createArray = &State::create_array;
  state_->functions.createInteger = &create_integer;
  state_->functions.createNil = &create_nil;
  state_->functions.freeObject = &free_reply;
  state_->reader->fn = &state_->functions;
  state_->reader->privdata = state_.get();
  state_->max_reply_bytes = max_reply_bytes;
}

ReplyReader::~ReplyReader() = default;
ReplyReader::ReplyReader(ReplyReader&&) noexcept = default;
ReplyReader& ReplyReader::operator=(ReplyReader&&) noexcept = default;

void ReplyReader::feed(std::span<const char> bytes) {
  State& state = *state_;
  if (!state.reader) throw Error(Error::Kind::Protocol, "reply reader used after a protocol error");
  state.in_progress_bytes += bytes.size();
  if (state.in_progress_bytes > state.max_reply_bytes) {
    state.fail("reply exceeds " + std::to_string(state.max_reply_bytes) + " bytes");
  }
  if (redisReaderFeed(state.reader.get(), bytes.data(), bytes.size()) != REDIS_OK) {
    state.fail(state.reader->errstr);
  }
}

std::optional<Reply> ReplyReader::next() {
  State& state = *state_;
  if (!state.reader) throw Error(Error::Kind::Protocol, "reply reader used after a protocol error");
  void* raw = nullptr;
  if (redisReaderGetReply(state.reader.get(), &raw) != REDIS_OK) {
    if (state.array_too_large) state.fail("array reply claims more elements than the reply bound allows");
    state.fail(state.reader->errstr);
  }
  if (raw == nullptr) return std::nullopt;
  std::unique_ptr<Reply> owned(static_cast<Reply*>(raw));
  state.in_progress_bytes = state.reader->len - state.reader->pos;
  return std::move(*owned);
}

}  // namespace ploven::valkey
