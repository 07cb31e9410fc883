// Fuzzes reading tokenizer.json files: any input either fails with TokenizerError or gives a tokenizer
// that encodes a few texts (fixed ones and the input's own start), decodes what it encoded and answers
// lookups, without crashing or failing any other way.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "local/tokenizer/tokenizer.h"

using ploven::local::tokenizer::Encoding;
using ploven::local::tokenizer::Tokenizer;
using ploven::local::tokenizer::TokenizerError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  try {
    const Tokenizer tokenizer = Tokenizer::from_json(json);
    const std::vector<std::string> texts{"Hello, world!", " a  b\tc\n", "\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80",
                                         std::string(json.substr(0, 64))};
    for (const std::string& text : texts) {
      try {
        const Encoding encoding = tokenizer.encode(text);
        if (encoding.tokens.size() != encoding.ids.size() || encoding.offsets.size() != encoding.ids.size() ||
            encoding.attention_mask.size() != encoding.ids.size()) {
          __builtin_trap();
        }
        (void)tokenizer.decode(encoding.ids, false);
        for (const std::uint32_t id : encoding.ids) (void)tokenizer.id_to_token(id);
      } catch (const TokenizerError&) {
      }
    }
    try {
      (void)tokenizer.encode_batch(texts);
    } catch (const TokenizerError&) {
    }
    (void)tokenizer.token_to_id("Hello");
    (void)tokenizer.vocab_size();
  } catch (const TokenizerError&) {
  }
  return 0;
}
