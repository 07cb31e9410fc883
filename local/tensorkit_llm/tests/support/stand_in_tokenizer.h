#pragma once
// A stand-in for the tokenizer.json library in tests (the C++ tests and the module's test hooks):
// every byte of a text is one token (id byte + 3, as the byte tokens of a sentencepiece vocabulary),
// "add special tokens" puts id 1 first, and the file's "specials" object maps token texts to ids for
// `token_to_id`. Decoding skips ids below 3 and the specials, and drops ids past the byte range.

#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <utility>
#include <vector>

#include "local/tensorkit_llm/text_tokenizer.h"
#include "platform/codec/json.h"

namespace ploven::local::tensorkit_llm::testing {

class StandInTokenizer final : public TextTokenizer {
 public:
  explicit StandInTokenizer(std::map<std::string, std::uint32_t, std::less<>> specials) : specials_(std::move(specials)) {}

  std::vector<std::uint32_t> encode(std::string_view text, bool add_special_tokens) const override {
    std::vector<std::uint32_t> ids;
    if (add_special_tokens) ids.push_back(1);
    for (unsigned char c : text) ids.push_back(c + 3U);
    return ids;
  }
  std::string decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const override {
    std::string out;
    for (std::uint32_t id : ids) {
      bool special = id < 3;
      for (const auto& [text, value] : specials_) special = special || value == id;
      if (special && skip_special_tokens) continue;
      if (id >= 3 && id < 259) out.push_back(static_cast<char>(id - 3));
    }
    return out;
  }
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    const auto it = specials_.find(token);
    if (it == specials_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::uint32_t, std::less<>> specials_;
};

/// Installs the stand-in for the files `write_stand_in_tokenizer` writes (marked by their "specials"
/// key); every other file still goes to the loader installed before, or to the library. Once per process.
inline void use_stand_in_tokenizer() {
  static std::once_flag once;
  std::call_once(once, [] {
    TokenizerLoader previous = tokenizer_loader();
    set_tokenizer_loader([previous](const std::filesystem::path& path) -> TokenizerPtr {
      std::ifstream file(path);
      std::stringstream text;
      text << file.rdbuf();
      codec::Json json;
      try {
        json = codec::parse_json(text.str());
      } catch (const std::exception&) {
      }
      const codec::Json* marked = json.is_object() ? json.as_object().find("specials") : nullptr;
      if (marked == nullptr || !marked->is_object()) {
        return previous ? previous(path) : read_tokenizer_json(path);
      }
      std::map<std::string, std::uint32_t, std::less<>> specials;
      for (const auto& [name, id] : marked->as_object()) specials.emplace(name, static_cast<std::uint32_t>(id.as_u64()));
      return std::make_shared<StandInTokenizer>(std::move(specials));
    });
  });
}

/// Writes a tokenizer.json for the stand-in with these specials.
inline void write_stand_in_tokenizer(const std::filesystem::path& path,
                                     const std::vector<std::pair<std::string, std::uint32_t>>& specials) {
  codec::JsonObject map;
  for (const auto& [name, id] : specials) map.insert_or_assign(name, id);
  std::ofstream(path) << codec::to_json_string(codec::JsonObject{{"specials", std::move(map)}});
}

}  // namespace ploven::local::tensorkit_llm::testing
