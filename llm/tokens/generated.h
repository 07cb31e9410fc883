#pragma once
// What the build-time generator (llm/tokens/gen) produces from the published tiktoken package: one rank
// table per encoding, its pre-tokenizer pattern and special tokens, and the published model-to-encoding
// names. Static data; thread-safe.

#include <cstddef>

namespace ploven::llm::tokens::generated {

struct EncodingData {
  const char* name;
  const unsigned char* ranks_begin;  // a rank table laid out as bpe_hash.h describes
  const unsigned char* ranks_end;
  const char* pattern;
  const char* const* special_tokens;
  std::size_t special_count;
};

struct ModelEncoding {
  const char* model;
  const char* encoding;
};

extern const EncodingData kEncodings[];
extern const std::size_t kEncodingCount;
extern const ModelEncoding kModelEncodings[];
extern const std::size_t kModelEncodingCount;

}  // namespace ploven::llm::tokens::generated
