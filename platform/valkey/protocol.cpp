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
struct ReplyFree {
  void operator()(redisReply* reply) const noexcept { freeReplyObject(reply); }
};

// hiredis's own reply builders, which our array builder wraps to bound the element count.
const redisReplyObjectFunctions& default_functions() {
  static const redisReplyObjectFunctions functions = [] {
    std::unique_ptr<redisReader, ReaderFree> probe(redisReaderCreate());
    if (!probe) throw std::bad_alloc();
    return *probe->fn;
  }();
  return functions;
}

Reply convert(redisReply& raw) {
  switch (raw.type) {
    case REDIS_REPLY_STRING: return Reply::bulk(std::string(raw.str, raw.len));
    case REDIS_REPLY_STATUS: return Reply::status(std::string(raw.str, raw.len));
    case REDIS_REPLY_ERROR: return Reply::error(std::string(raw.str, raw.len));
    case REDIS_REPLY_INTEGER: return Reply::integer(raw.integer);
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> elements;
      elements.reserve(raw.elements);
      for (std::size_t i = 0; i < raw.elements; ++i) elements.push_back(convert(*raw.element[i]));
      return Reply::array(std::move(elements));
    }
    default: return Reply();
  }
}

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
    return default_functions().createArray(task, elements);
  }

  [[noreturn]] void fail(std::string description) {
    reader.reset();
    throw Error(Error::Kind::Protocol, std::move(description));
  }
};

ReplyReader::ReplyReader(std::size_t max_reply_bytes) : state_(std::make_unique<State>()) {
  state_->reader.reset(redisReaderCreate());
  if (!state_->reader) throw std::bad_alloc();
  state_->functions = default_functions();
  state_->functions.createArray = &State::create_array;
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
  std::unique_ptr<redisReply, ReplyFree> owned(static_cast<redisReply*>(raw));
  state.in_progress_bytes = state.reader->len - state.reader->pos;
  return convert(*owned);
}

}  // namespace ploven::valkey
