/*
 * Answers a repeated request from memory by turning it into a byte string and using that string as
 * the table key. complete calls look_up, which builds the material and reads the table; on a miss
 * it passes the same material to complete_missed, which calls the wrapped model and stores the
 * response. material_of fixes the byte layout for both ways of passing messages, so answer_at_once
 * can find what complete stored.
 */
#include "llm/cache/cached_model.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "llm/types/tool_codec.h"
#include "platform/codec/json_writer.h"
#include "platform/codec/record_write.h"
#include "platform/codec/siphash.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "ploven_llm::cache";

// Field tags of the key material, one per request field, fed in this order.
enum Tag : char {
  // The values must stay distinct: optional fields are left out when unset, so the tag is what
  // tells one field from another of the same size, such as temperature and top_p.
  kModel = 'm',
  kMessages = 'M',
  kTools = 'T',
  kTemperature = 't',
  kMaxTokens = 'x',
  kTopP = 'p',
  kResponseFormat = 'r',
  kModalities = 'o',
  kImageConfig = 'i',
  kAudioConfig = 'a',
  kToolChoice = 'c',
};

/// Little-endian, appended in one go.
template <class Unsigned>
void put_le(std::string& out, Unsigned value) {
  char bytes[sizeof(Unsigned)];
  // Shifting makes the bytes independent of the host's byte order: the 32-bit value 0x0102 is
  // written as 02 01 00 00.
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  out.append(bytes, sizeof bytes);
}
void put_u32(std::string& out, std::uint32_t value) { put_le(out, value); }
void put_u64(std::string& out, std::uint64_t value) { put_le(out, value); }
/// A tag, the byte length, then the bytes: no field's bytes can run into the next one's.
void put_bytes(std::string& out, Tag tag, std::string_view bytes) {
  // For kModel and the text "ab" this writes 'm', then 02 and seven zero bytes, then "ab".
  out.push_back(tag);
  put_u64(out, bytes.size());
  out.append(bytes);
}
void put_json(std::string& out, Tag tag, const codec::Json& value) {
  put_bytes(out, tag, codec::to_json_string(value, {}));
}

/// Forms of a message in the key material.
enum MessageForm : char {
  // A form may reuse a Tag's letter, as 't' does, because forms appear only inside the message
  // list, whose extent is fixed by its count and lengths.
  kTextMessage = 't',  // a role and a text, nothing else: the role, then the text with its length
  kJsonMessage = 'j',  // anything else: its JSON text with its length
};

/// A message in one of its forms. Throws codec::JsonError for a message that cannot be written as JSON.
void put_message(std::string& out, const ChatMessage& message) {
  const std::string* text = message.content.get_if<std::string>();
  // The short form has no room for the fields tested here, so a message that sets one must go
  // through JSON; otherwise it would share a key with a plain message of the same role and text.
  if (text != nullptr && !message.tool_call_id && !message.name && message.tool_calls.empty() && !message.tool_result) {
    // Written in place: this is the bulk of a long conversation's key.
    char head[2 + 8];
    // The head is ten bytes: form, role, then the text's length in the same little-endian order
    // that put_u64 uses.
    head[0] = kTextMessage;
    head[1] = static_cast<char>(message.role);
    for (std::size_t i = 0; i < 8; ++i) head[2 + i] = static_cast<char>((text->size() >> (8 * i)) & 0xFF);
    out.append(head, sizeof head);
    out.append(*text);
  } else {
    out.push_back(kJsonMessage);
    const std::string json = messages_to_json(std::span<const ChatMessage>(&message, 1));
    put_u64(out, json.size());
    out.append(json);
  }
}

/// The key material of `request` with the messages `count` and `message(i)` give in place of its own.
template <class Message>
std::optional<std::string> material_of(const ModelRequest& request, std::size_t count, Message message,
                                       std::string_view model_id) {
  std::string out;
  // Only a capacity estimate, which does not affect the key. The 10 per message matches the short
  // form's head, so two texts of 100 and 50 bytes give 64 + 110 + 60 = 234.
  std::size_t expected = 64;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string* text = message(i).content.template get_if<std::string>();
    expected += 10 + (text != nullptr ? text->size() : 64);
  }
  out.reserve(expected);
  // A request that names the wrapped model's own id gets the same key as one that leaves the model
  // unset.
  put_bytes(out, kModel, request.model ? std::string_view(*request.model) : model_id);
  try {
    out.push_back(kMessages);
    // The count marks where the messages end and the optional fields begin.
    put_u64(out, count);
    for (std::size_t i = 0; i < count; ++i) put_message(out, message(i));
  } catch (const codec::JsonError&) {
    // Some messages may already be written when one fails, so the partial string is dropped;
    // complete_missed takes the absent material as a sign not to store.
    return std::nullopt;
  }
  if (!request.tools.empty()) {
    codec::JsonWriter tools;
    tools.begin_array();
    // Tools are written in request order, so the same tools listed differently make a different
    // key.
    for (const ToolDefinition& tool : request.tools) codec::write_into(tools, tool);
    tools.end_array();
    put_bytes(out, kTools, std::move(tools).take());
  }
  if (request.temperature) {
    out.push_back(kTemperature);
    // Keyed by bit pattern rather than by numeric equality: 0.0 and -0.0 compare equal but get
    // separate entries.
    put_u32(out, std::bit_cast<std::uint32_t>(*request.temperature));
  }
  if (request.max_tokens) {
    out.push_back(kMaxTokens);
    put_u32(out, *request.max_tokens);
  }
  if (request.top_p) {
    out.push_back(kTopP);
    put_u32(out, std::bit_cast<std::uint32_t>(*request.top_p));
  }
  if (request.response_format) put_json(out, kResponseFormat, *request.response_format);
  if (request.modalities) {
    out.push_back(kModalities);
    // The count and the length of each item keep ["ab", "c"] apart from ["a", "bc"].
    put_u64(out, request.modalities->size());
    for (const std::string& modality : *request.modalities) {
      put_u64(out, modality.size());
      out.append(modality);
    }
  }
  if (request.image_config) put_json(out, kImageConfig, *request.image_config);
  if (request.audio_config) put_json(out, kAudioConfig, *request.audio_config);
  if (request.tool_choice) put_json(out, kToolChoice, *request.tool_choice);
  return out;
}

}  // namespace

std::optional<std::string> cache_key_material(const ModelRequest& request, std::string_view model_id) {
  return material_of(request, request.messages.size(), [&](std::size_t i) -> const ChatMessage& { return request.messages[i]; },
                     model_id);
}

std::optional<std::string> cache_key_material(const ModelRequest& settings, std::span<const ChatMessage* const> messages,
                                              std::string_view model_id) {
  return material_of(settings, messages.size(), [&](std::size_t i) -> const ChatMessage& { return *messages[i]; },
                     model_id);
}

std::uint64_t cache_key_hash(std::string_view material) { return codec::siphash13(material); }

// An empty clock is replaced by the steady clock, so lookup and store can call clock_ without
// testing it.
CachedModel::CachedModel(CompletionModelPtr inner, CacheConfig config, CacheClock clock)
    : ModelWrapper(std::move(inner)),
      config_(config),
      clock_(clock ? std::move(clock) : CacheClock([] { return std::chrono::steady_clock::now(); })),
      table_(std::make_shared<Table>()) {}

std::size_t CachedModel::size() const {
  std::shared_lock lock(table_->lock);
  return table_->entries.size();
}

std::optional<ModelResponse> CachedModel::lookup(const std::string& material) const {
  // Held until the response has been copied out, since a concurrent store could erase or overwrite
  // the entry.
  std::shared_lock lock(table_->lock);
  const auto found = table_->entries.find(material);
  if (found == table_->entries.end()) return std::nullopt;
  // A lifetime past what the clock can count (about 292 years) never ends.
  constexpr auto kLongestTtl = static_cast<std::uint64_t>(Clock::duration::max().count() / Clock::period::den);
  const auto age = clock_() - found->second.stored;
  // The bound is tested first because the comparison converts the seconds to the clock's finer
  // unit, which a huge value would overflow. An entry aged exactly ttl_seconds is still fresh. An
  // expired one stays in the table, as a shared lock does not allow erasing it.
  if (config_.ttl_seconds < kLongestTtl && age > std::chrono::seconds(config_.ttl_seconds)) return std::nullopt;
  return found->second.response;
}

void CachedModel::store(std::string material, const ModelResponse& response) {
  const auto now = clock_();
  std::unique_lock lock(table_->lock);
  auto& entries = table_->entries;
  // A max_entries of 0 counts as 1, so the newest response is still kept.
  const std::size_t capacity = std::max<std::uint64_t>(config_.max_entries, 1);
  // Replacing an existing key does not grow the table, so nothing is evicted for it. With a
  // capacity of 2 and entries A and B, storing B again keeps A, while storing C drops whichever
  // was stored earlier.
  if (entries.size() >= capacity && !entries.empty() && !entries.contains(material)) {
    // Scans the whole table under the writer lock. Age counts from the time of storing, and a hit
    // does not renew it, so a popular entry can be the one evicted.
    const auto oldest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.second.stored < b.second.stored;
    });
    entries.erase(oldest);
  }
  // Assigning also replaces the time, which is how an expired entry becomes fresh again.
  entries.insert_or_assign(std::move(material), Entry{response, now});
}

CachedModel::Lookup CachedModel::look_up(const ModelRequest& request) const {
  // Leaves the material unset as well as the hit, so complete_missed calls the model without
  // storing anything.
  if (config_.strategy == CacheStrategy::None) return {};
  return look_up_material(cache_key_material(request, inner_->model_id()));
}

CachedModel::Lookup CachedModel::look_up(const ModelRequest& settings, std::span<const ChatMessage* const> messages) const {
  if (config_.strategy == CacheStrategy::None) return {};
  return look_up_material(cache_key_material(settings, messages, inner_->model_id()));
}

CachedModel::Lookup CachedModel::look_up_material(std::optional<std::string> material) const {
  Lookup result{std::nullopt, std::move(material)};
  if (!result.material) return result;
  result.hit = lookup(*result.material);
  if (result.hit) PLOVEN_EVENT(tracing::Level::Debug, kTarget, "cache hit", {"key", cache_key_hash(*result.material)});
  return result;
}

std::optional<ModelResponse> CachedModel::answer_at_once(const ModelRequest& settings,
                                                         std::span<const ChatMessage* const> messages) const {
  // The material is discarded on a miss, and a later complete builds it again.
  return look_up(settings, messages).hit;
}

rt::Task<ModelResponse> CachedModel::complete_missed(ModelRequest request, std::optional<std::string> material) {
  if (!material) co_return co_await inner_->complete(std::move(request));
  ModelResponse response = co_await inner_->complete(std::move(request));
  store(std::move(*material), response);
  co_return response;
}

rt::Task<ModelResponse> CachedModel::complete(ModelRequest request) {
  Lookup found = look_up(request);
  if (found.hit) co_return std::move(*found.hit);
  // look_up only read the request, so it is still whole here and can be moved on to the model.
  co_return co_await complete_missed(std::move(request), std::move(found.material));
}

}  // namespace ploven::llm
