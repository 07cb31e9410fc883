#pragma once
// The one path of a text embedding, shared by the backends: the texts are tokenised batch by batch,
// padded and cut, handed to the backend's runner, and the runner's output (token states or sentence
// vectors) is pooled and normalised. A backend brings only its runner: how one padded batch runs on its
// engine and how its failures read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local/embed/catalogue.h"
#include "local/embed/pooling.h"
#include "local/embed/text_encoder.h"
#include "platform/runtime/cancel.h"

namespace ploven::local::embed {

/// A run's first output, viewed as row-major floats: token states [rows, positions, width], or sentence
/// vectors [rows, width] when `positions` is 0.
struct BatchOutput {
  std::span<const float> values;
  std::size_t rows = 0;
  std::size_t positions = 0;
  std::size_t width = 0;
};

/// One backend's engine as the frame drives it. Used by one embedding at a time.
class EmbedRunner {
 public:
  virtual ~EmbedRunner() = default;
  /// Runs one padded batch (at least one token position) and views its first output, checked as the
  /// backend checks it; the view stays valid until the next run. Throws the backend's error.
  virtual BatchOutput run(const PaddedBatch& batch) = 0;
  /// Throws the backend's error for a tokenizer failure whose text is `what`.
  [[noreturn]] virtual void encoding_failed(const std::string& what) = 0;
};

/// The values a model input gets, by the name the graph gives it: "attention_mask" the mask,
/// "token_type_ids" the type ids, every other name the token ids.
std::span<const std::int64_t> input_by_name(const PaddedBatch& batch, std::string_view name) noexcept;

/// How a backend batches, cuts and pools.
struct FrameSettings {
  std::size_t batch = 1;          // texts per run, at least 1
  std::size_t max_length = 0;     // token positions per text at most
  std::int64_t missing_mask = 0;  // the mask of a position past an encoding's own mask
  std::size_t dimensions = 0;     // the width of the zero vectors of a batch without tokens
  PoolingKind pooling = PoolingKind::Mean;
  bool one_encoding_per_text = false;  // a tokenizer that answers otherwise fails the batch
};

/// One unit-length vector per text, in order. Before each batch the frame checks `token` as one step and
/// throws rt::Cancelled once it is cancelled. A batch whose texts all encode to no tokens yields zero
/// vectors without a run; a batch the tokenizer answers with nothing yields nothing.
std::vector<std::vector<float>> embed_texts(const TextEncoder& encoder, std::span<const std::string> texts,
                                            const FrameSettings& settings, EmbedRunner& runner,
                                            const rt::CancelToken& token);

}  // namespace ploven::local::embed
