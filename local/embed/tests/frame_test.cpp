// The embedding frame over a runner that records what it is given: batches in order, cut and padded,
// each input by its name, token states pooled and normalised, and a given-up call stopped at its next
// batch.

#include "local/embed/frame.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "local/embed/tests/support/stand_in_encoder.h"
#include "platform/runtime/runtime.h"

namespace ploven::local::embed {
namespace {

/// Token states whose every hidden value is the position's token id; records the batches it runs and
/// cancels `cancel` after `runs_before_cancel` of them.
class RecordingRunner final : public EmbedRunner {
 public:
  BatchOutput run(const PaddedBatch& batch) override {
    batches.push_back(batch);
    states.assign(batch.n * batch.length * 2, 0.0F);
    for (std::size_t i = 0; i < batch.n * batch.length; ++i) {
      states[2 * i] = static_cast<float>(input_by_name(batch, "input_ids")[i]);
      states[2 * i + 1] = static_cast<float>(input_by_name(batch, "token_type_ids")[i]);
    }
    if (batches.size() == runs_before_cancel) cancel.cancel();
    return {states, batch.n, batch.length, 2};
  }
  [[noreturn]] void encoding_failed(const std::string& what) override { throw std::runtime_error("refused: " + what); }

  std::vector<PaddedBatch> batches;
  std::vector<float> states;
  std::size_t runs_before_cancel = 0;
  rt::CancelToken cancel;
};

TEST(EmbeddingFrame, BatchesInOrderPooledAndNormalised) {
  const embed::testing::StandInEncoder encoder;
  RecordingRunner runner;
  const std::vector<std::string> texts = {"one", "two words", "", "four"};
  const FrameSettings settings{.batch = 2, .max_length = 3, .missing_mask = 1, .dimensions = 2,
                               .pooling = PoolingKind::Cls};
  const auto vectors = embed_texts(encoder, texts, settings, runner, runner.cancel);
  ASSERT_EQ(runner.batches.size(), 2U);
  EXPECT_EQ(runner.batches[0].n, 2U);
  EXPECT_EQ(runner.batches[0].length, 3U);  // "[CLS] two words [SEP]" cut to 3
  EXPECT_EQ(runner.batches[1].length, 3U);
  ASSERT_EQ(vectors.size(), 4U);
  for (const auto& vector : vectors) EXPECT_FLOAT_EQ(vector[0], 1.0F);  // the [CLS] state (1, 0), unit length

  try {
    embed_texts(encoder, std::vector<std::string>{"fine", "<fail>"}, settings, runner, runner.cancel);
    ADD_FAILURE() << "a tokenizer failure was not reported";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "refused: stand-in refuses this text");
  }
}

TEST(EmbeddingFrame, AGivenUpCallStopsAtItsNextBatch) {
  const embed::testing::StandInEncoder encoder;
  RecordingRunner runner;
  runner.runs_before_cancel = 3;
  const std::vector<std::string> texts(10, "some text");
  EXPECT_THROW(embed_texts(encoder, texts, {.batch = 1, .max_length = 8}, runner, runner.cancel), rt::Cancelled);
  EXPECT_EQ(runner.batches.size(), 3U);
  EXPECT_EQ(runner.cancel.steps_after_cancel(), 1U);  // the check that refused
}

}  // namespace
}  // namespace ploven::local::embed
