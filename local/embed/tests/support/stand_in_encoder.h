#pragma once
// The stand-in tokenizer of the embedding tests: a text encoder with no vocabulary file, so that a test
// of an embedding model needs no tokenizer.json.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "local/embed/text_encoder.h"

namespace ploven::local::embed::testing {

/// A tokenizer for tests: "[CLS] words [SEP]", each word's id taken from its bytes; type ids 0, mask 1.
/// With `pad_to`, every encoding is padded to that length with id 0 and mask 0, as a tokenizer.json
/// that configures padding does. The text "<fail>" fails the batch with `refusal`.
class StandInEncoder final : public embed::TextEncoder {
 public:
  explicit StandInEncoder(std::size_t pad_to = 0, std::uint32_t vocab = 1000,
                          std::string refusal = "stand-in refuses this text")
      : pad_to_(pad_to), vocab_(vocab), refusal_(std::move(refusal)) {}
  std::vector<embed::TokenEncoding> encode_batch(std::span<const std::string> texts) const override {
    std::vector<embed::TokenEncoding> out;
    for (const std::string& text : texts) {
      if (text == "<fail>") throw std::runtime_error(refusal_);
      embed::TokenEncoding e;
      e.ids.push_back(1);
      std::uint32_t hash = 2166136261U;
      bool in_word = false;
      auto end_word = [&] {
        if (in_word) e.ids.push_back(3 + hash % (vocab_ - 3));
        hash = 2166136261U;
        in_word = false;
      };
      for (char c : text) {
        if (c == ' ') {
          end_word();
        } else {
          hash = (hash ^ static_cast<unsigned char>(c)) * 16777619U;
          in_word = true;
        }
      }
      end_word();
      e.ids.push_back(2);
      e.type_ids.assign(e.ids.size(), 0);
      e.attention_mask.assign(e.ids.size(), 1);
      while (e.ids.size() < pad_to_) {
        e.ids.push_back(0);
        e.type_ids.push_back(0);
        e.attention_mask.push_back(0);
      }
      out.push_back(std::move(e));
    }
    return out;
  }

 private:
  std::size_t pad_to_;
  std::uint32_t vocab_;
  std::string refusal_;
};

}  // namespace ploven::local::embed::testing
