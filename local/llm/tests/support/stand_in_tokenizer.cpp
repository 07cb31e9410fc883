/*
 * Gives tests a tokenizer whose ids can be worked out by hand, and writes the small JSON file it
 * is loaded from. The writer stores the specials under one key; the installed loader reads that
 * key back into a map from name to id, which then serves lookups and decoding, while encoding does
 * not consult it. The loader has to be installed before load_tokenizer is called, since that
 * function uses whatever loader is set at that moment.
 */
#include "local/llm/tests/support/stand_in_tokenizer.h"

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "platform/codec/json.h"

namespace ploven::local::llm::testing {

namespace {

class StandIn final : public TextTokenizer {
 public:
  explicit StandIn(std::map<std::string, std::uint32_t, std::less<>> specials) : specials_(std::move(specials)) {}

  std::vector<std::uint32_t> encode(std::string_view text, bool add_special_tokens) const override {
    std::vector<std::uint32_t> ids;
    if (add_special_tokens) ids.push_back(1);
    // The loop variable is unsigned so that bytes above 127 stay positive: "A" (65) gives 68 and
    // byte 0xC3 (195) gives 198. The text of a special is split into bytes like the rest.
    for (unsigned char c : text) ids.push_back(c + 3U);
    return ids;
  }
  std::string decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const override {
    std::string out;
    for (std::uint32_t id : ids) {
      bool special = id < 3;
      // Specials are matched by id, so one that shares an id with a byte token, say 68, hides "A"
      // when specials are skipped and decodes to "A" when they are not.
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

}  // namespace

void use_stand_in_tokenizer() {
  set_tokenizer_loader([](const std::filesystem::path& path) -> TokenizerPtr {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    const codec::Json json = codec::parse_json(text.str());
    std::map<std::string, std::uint32_t, std::less<>> specials;
    if (const codec::Json* s = json.as_object().find("specials")) {
      for (const auto& [name, id] : s->as_object()) specials.emplace(name, static_cast<std::uint32_t>(id.as_u64()));
    }
    return std::make_shared<StandIn>(std::move(specials));
  });
}

void write_stand_in_tokenizer(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::uint32_t>>& specials) {
  codec::JsonObject map;
  for (const auto& [name, id] : specials) map.insert_or_assign(name, id);
  std::ofstream(path) << codec::to_json_string(codec::JsonObject{{"specials", std::move(map)}});
}

}  // namespace ploven::local::llm::testing
