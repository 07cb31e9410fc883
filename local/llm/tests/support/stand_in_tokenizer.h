#pragma once
// A stand-in for the tokenizer.json library in tests: every byte of a text is one token (id byte + 3,
// as the byte tokens of a sentencepiece vocabulary), "add special tokens" puts id 1 first, and the
// file's "specials" object maps token texts to ids for `token_to_id`. Decoding skips ids below 3 and
// the specials, and drops ids past the byte range.

#include "local/llm/text_tokenizer.h"

namespace ploven::local::llm::testing {

/// Installs the stand-in as the process's tokenizer loader.
void use_stand_in_tokenizer();
/// Writes a tokenizer.json for the stand-in with these specials.
void write_stand_in_tokenizer(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::uint32_t>>& specials);

}  // namespace ploven::local::llm::testing
