/*
 * Turns texts into vectors slice by slice: a slice is tokenised, padded, run, pooled if needed and
 * normalised before the next begins. Vectors are appended in text order. A failure or a
 * cancellation leaves by exception, so the vectors of earlier slices are not returned.
 */
#include "local/embed/frame.h"

#include <algorithm>
#include <exception>

#include "platform/runtime/runtime.h"

namespace ploven::local::embed {
namespace {

std::vector<TokenEncoding> encode(const TextEncoder& encoder, std::span<const std::string> texts,
                                  const FrameSettings& settings, EmbedRunner& runner) {
  std::vector<TokenEncoding> encodings;
  try {
    encodings = encoder.encode_batch(texts);
  } catch (const std::exception& error) {
    runner.encoding_failed(error.what());
  }
  // Without this setting a different count passes, and the result then follows the number of
  // encodings, not of texts.
  if (settings.one_encoding_per_text && encodings.size() != texts.size()) {
    runner.encoding_failed("one encoding per text expected");
  }
  return encodings;
}

std::vector<std::vector<float>> vectors_of(const BatchOutput& output, const PaddedBatch& batch, PoolingKind pooling) {
  if (output.positions != 0) {
    return pool_token_states(output.values, output.rows, output.positions, output.width, batch.mask, batch.length,
                             pooling);
  }
  std::vector<std::vector<float>> vectors;
  vectors.reserve(output.rows);
  for (std::size_t row = 0; row < output.rows; ++row) {
    // With a width of 384, row 2 starts at value 768.
    const auto first = output.values.begin() + static_cast<std::ptrdiff_t>(row * output.width);
    vectors.emplace_back(first, first + static_cast<std::ptrdiff_t>(output.width));
  }
  return vectors;
}

}  // namespace

std::span<const std::int64_t> input_by_name(const PaddedBatch& batch, std::string_view name) noexcept {
  if (name == "attention_mask") return batch.mask;
  if (name == "token_type_ids") return batch.types;
  return batch.ids;
}

std::vector<std::vector<float>> embed_texts(const TextEncoder& encoder, std::span<const std::string> texts,
                                            const FrameSettings& settings, EmbedRunner& runner,
                                            const rt::CancelToken& token) {
  // A batch setting of 0 becomes 1, since a step of 0 would never advance the loop. Ten texts with
  // a step of 4 give slices of 4, 4 and 2.
  const std::size_t step = std::max<std::size_t>(settings.batch, 1);
  std::vector<std::vector<float>> result;
  result.reserve(texts.size());
  for (std::size_t start = 0; start < texts.size(); start += step) {
    if (!token.step()) throw rt::Cancelled();
    const std::vector<TokenEncoding> encodings =
        encode(encoder, texts.subspan(start, std::min(step, texts.size() - start)), settings, runner);
    if (encodings.empty()) continue;
    const PaddedBatch batch = pad_encodings(encodings, settings.max_length, settings.missing_mask);
    // Also reached when max_length is 0. The runner is promised at least one token position, so it
    // is not called.
    if (batch.length == 0) {
      result.insert(result.end(), batch.n, std::vector<float>(settings.dimensions, 0.0F));
      continue;
    }
    // The runner's view lasts only until its next run, so vectors_of copies the values out first.
    for (std::vector<float>& vector : vectors_of(runner.run(batch), batch, settings.pooling)) {
      l2_normalize(vector);
      result.push_back(std::move(vector));
    }
  }
  return result;
}

}  // namespace ploven::local::embed
