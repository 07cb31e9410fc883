// The T5 encoder against python3-torch's reference on a tiny random checkpoint.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "audio/error.h"
#include "audio/music/library/t5_encoder.h"
#include "audio/music/library/tests/support.h"
#include "audio/music/musicgen_tiny.h"
#include "platform/testing/temp_dir.h"

namespace ploven::audio::music {
namespace {

// GoogleTest builds a new fixture object for each test, so the writer script runs again before
// every one and leaves both files the tests open: t5.safetensors with the weights and
// t5_ref.safetensors with the expected outputs.
class T5EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::write_models("t5", dir.path()); }
  test_support::TempDir dir{"t5"};
};

TEST_F(T5EncoderTest, MatchesTheReferenceWithAndWithoutPadding) {
  WeightSource source(open_safetensors_store(dir.path() / "t5.safetensors"), "text_encoder");
  T5Encoder encoder = T5Encoder::load(source, tiny_t5_shape());
  const auto ref = dir.path() / "t5_ref.safetensors";
  // reference() hands back the stored type, so the ids are cast to 64-bit integers here, the type
  // the other tests also pass to forward.
  at::Tensor ids = testing::reference(ref, "ids").to(at::kLong);
  testing::expect_close(encoder.forward(ids), testing::reference(ref, "plain"));
  testing::expect_close(encoder.forward(ids, testing::reference(ref, "mask")), testing::reference(ref, "masked"));
  // One row alone gives the rows of the batch.
  testing::expect_close(encoder.forward(ids.slice(0, 0, 1)), testing::reference(ref, "plain").slice(0, 0, 1));
}

TEST_F(T5EncoderTest, LoadingNamesTheFirstMissingOrMisShapedTensor) {
  WeightSource source(open_safetensors_store(dir.path() / "t5.safetensors"), "text_encoder");
  T5Shape more = tiny_t5_shape();
  // Blocks are numbered from 0, so asking for three layers makes block.2 the first one the
  // two-layer checkpoint cannot supply. The query weight is the first tensor requested there,
  // hence the key in the message.
  more.num_layers = 3;
  try {
    T5Encoder::load(source, more);
    FAIL();
  } catch (const AudioError& error) {
    EXPECT_EQ(error.code(), (AudioError::Code{AudioError::Family::Music, AudioError::Kind::Tensor}));
    EXPECT_STREQ(error.what(), "tensorkit error: cannot find tensor text_encoder.encoder.block.2.layer.0.SelfAttention.q.weight");
  }
  T5Shape wider = tiny_t5_shape();
  // The stored feed-forward width is 24. Weights are laid out (out, in), so a width of 25 shows up
  // in the first number of the expected shape, and block 0 already fails.
  wider.d_ff = 25;
  try {
    T5Encoder::load(source, wider);
    FAIL();
  } catch (const AudioError& error) {
    EXPECT_STREQ(error.what(),
                 "tensorkit error: shape mismatch for text_encoder.encoder.block.0.layer.1.DenseReluDense.wi.weight, "
                 "expected [25, 16], got [24, 16]");
  }
}

TEST_F(T5EncoderTest, RefusesIdsOfTheWrongRankOrOutsideTheVocabulary) {
  T5Encoder encoder = T5Encoder::load(
      WeightSource(open_safetensors_store(dir.path() / "t5.safetensors"), "text_encoder"), tiny_t5_shape());
  // A single axis of three ids has no batch axis; the ids must be (batch, length).
  EXPECT_THROW(encoder.forward(at::zeros({3}, at::kLong)), AudioError);
  try {
    // Valid ids for a vocabulary of 50 run from 0 to 49, so 50 is the smallest one that must be
    // refused.
    encoder.forward(at::full({1, 2}, 50, at::kLong));
    FAIL();
  } catch (const AudioError& error) {
    EXPECT_STREQ(error.what(), "tensorkit error: token id out of range for a vocabulary of 50");
  }
}

// A store that counts the reads of each tensor.
class CountingStore final : public TensorStore {
 public:
  explicit CountingStore(std::shared_ptr<const TensorStore> inner) : inner_(std::move(inner)) {}
  std::optional<at::Tensor> find(const std::string& name) const override {
    // Counted before the lookup, so a request for an absent name counts too, while has() leaves
    // the counts alone.
    ++reads[name];
    return inner_->find(name);
  }
  bool has(const std::string& name) const override { return inner_->has(name); }
  mutable std::map<std::string, int> reads;

 private:
  std::shared_ptr<const TensorStore> inner_;
};

TEST_F(T5EncoderTest, LoadingReadsEachTensorOnce) {
  // A stored tensor is converted, or copied and its pages of the file given back, when it is read: asking
  // whether one is there must not read it.
  auto store = std::make_shared<CountingStore>(open_safetensors_store(dir.path() / "t5.safetensors"));
  T5Encoder::load(WeightSource(store, "text_encoder"), tiny_t5_shape());
  // Without this check an empty map would let the loop below pass having compared nothing.
  ASSERT_TRUE(store->reads.contains("text_encoder.shared.weight"));
  for (const auto& [name, reads] : store->reads) EXPECT_EQ(reads, 1) << name;
}

TEST(T5Buckets, FollowThePublishedScheme) {
  // 32 buckets, distance 128: exact up to 7 on each side, then logarithmic, the far side saturating.
  at::Tensor rel = at::tensor({0, 1, 7, 8, 127, 500, -1, -7, -8, -500}, at::kLong);
  // Half of the 32 buckets serve each sign: zero and negative offsets use 0 to 15, positive ones
  // add 16. So 1 gives 16 + 1 = 17 and -7 gives 7; 8 opens the logarithmic part at 24, and 127 and
  // 500 share the last bucket, 31.
  at::Tensor b = T5Encoder::relative_position_bucket(rel, 32, 128);
  std::vector<std::int64_t> got(b.data_ptr<std::int64_t>(), b.data_ptr<std::int64_t>() + b.numel());
  EXPECT_EQ(got, (std::vector<std::int64_t>{0, 17, 23, 24, 31, 31, 1, 7, 8, 15}));
}

}  // namespace
}  // namespace ploven::audio::music
