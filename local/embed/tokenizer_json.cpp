// The embedding backends' tokenizer over the tokenizer.json library: each batch is encoded with the
// special tokens added, under the truncation and padding the file configures (with an upper bound on the
// encoding length for the backends that set one).
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "local/embed/text_encoder.h"
#include "local/tokenizer/tokenizer.h"
#include "platform/codec/json.h"
#include "platform/codec/json_writer.h"
#include "platform/core/file_read.h"

namespace ploven::local::embed {
namespace {

using local::tokenizer::Tokenizer;
using local::tokenizer::TokenizerError;

class TokenizerJsonEncoder final : public TextEncoder {
 public:
  explicit TokenizerJsonEncoder(Tokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}

  std::vector<TokenEncoding> encode_batch(std::span<const std::string> texts) const override {
    std::vector<local::tokenizer::Encoding> encodings = tokenizer_.encode_batch(texts, true);
    std::vector<TokenEncoding> out;
    out.reserve(encodings.size());
    for (local::tokenizer::Encoding& encoding : encodings) {
      out.push_back({std::move(encoding.ids), std::move(encoding.type_ids), std::move(encoding.attention_mask)});
    }
    return out;
  }

 private:
  Tokenizer tokenizer_;
};

std::string read_file(const std::filesystem::path& path) {
  try {
    return files::read_regular_file(path);
  } catch (const files::FileReadError& e) {
    throw TokenizerError::io(path, e.reason());
  }
}

/// The document with its truncation bounded by `max_length`, or nullopt when it needs no change (or is not
/// one the library reads: its own error then names the fault).
std::optional<std::string> bounded(std::string_view text, std::size_t max_length) {
  codec::Json document;
  try {
    document = codec::parse_json(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!document.is_object()) return std::nullopt;
  codec::JsonObject& root = document.as_object();
  codec::Json* truncation = root.find("truncation");
  if (truncation == nullptr || truncation->is_null()) {
    root.insert_or_assign("truncation", codec::JsonObject{{"direction", "Right"},
                                                          {"max_length", max_length},
                                                          {"strategy", "LongestFirst"},
                                                          {"stride", 0}});
  } else {
    if (!truncation->is_object()) return std::nullopt;
    codec::JsonObject& settings = truncation->as_object();
    const codec::Json* length = settings.find("max_length");
    if (length != nullptr && !length->is_null()) {
      if (length->kind() != codec::Json::Kind::U64) return std::nullopt;
      if (length->as_u64() <= max_length) return std::nullopt;
    }
    settings.insert_or_assign("max_length", max_length);
  }
  return codec::to_json_string(document, {});
}

}  // namespace

TextEncoderPtr load_tokenizer_json(const std::filesystem::path& tokenizer_json) {
  return std::make_shared<TokenizerJsonEncoder>(Tokenizer::from_file(tokenizer_json));
}

TextEncoderPtr load_tokenizer_json_within(const std::filesystem::path& tokenizer_json, std::size_t max_length) {
  const std::string text = read_file(tokenizer_json);
  const std::optional<std::string> changed = bounded(text, max_length);
  return std::make_shared<TokenizerJsonEncoder>(Tokenizer::from_json(changed ? *changed : text));
}

}  // namespace ploven::local::embed
