// The convolutional building blocks against python3-torch references written from their description.

#include "audio/library/conv_blocks.h"

#include <gtest/gtest.h>

#include "audio/library/tests/reference.h"

namespace ploven::audio::library {
namespace {

// Holds reference tensors shared by the whole suite. The Python script runs once, before the first
// case, and each case then reads the same static map, so a case must not change a tensor in place
// or later ones would compare against altered values.
class ConvBlocks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    // The directory has to exist before the script writes into it, and the file has to be complete
    // before the map is read from it.
    testing::run_dac_models({"blocks", (dir_->path() / "blocks.safetensors").string()});
    t_ = new std::map<std::string, at::Tensor>(testing::read_tensors(dir_->path() / "blocks.safetensors"));
  }
  static void TearDownTestSuite() {
    delete t_;
    delete dir_;
  }
  static const at::Tensor& t(const std::string& name) { return t_->at(name); }

  static testing::TempDir* dir_;
  static std::map<std::string, at::Tensor>* t_;
};
testing::TempDir* ConvBlocks::dir_ = nullptr;
std::map<std::string, at::Tensor>* ConvBlocks::t_ = nullptr;

// Sizes are compared first because allclose broadcasts and could accept a wrong shape. The
// tolerance serves as both relative and absolute bound: an expected value of 2 may differ by 1e-5
// + 2 * 1e-5 = 3e-5. A NaN on either side fails.
void expect_close(const at::Tensor& got, const at::Tensor& want, double tolerance = 1e-5) {
  ASSERT_EQ(got.sizes(), want.sizes());
  EXPECT_TRUE(at::allclose(got, want, tolerance, tolerance))
      << "max difference " << (got - want).abs().max().item<float>();
}

TEST_F(ConvBlocks, WeightNormMatchesTheReferenceWithAndWithoutEpsilon) {
  expect_close(wn_conv1d_weight(t("wn.v"), t("wn.g"), 0.0), t("wn.eps0"));
  expect_close(wn_conv1d_weight(t("wn.v"), t("wn.g"), 1e-12), t("wn.eps12"));
}

TEST_F(ConvBlocks, AnAllZeroDirectionGivesAZeroWeightOnlyWithEpsilon) {
  const at::Tensor with_eps = wn_conv1d_weight(t("wn.zero_row.v"), t("wn.g"), 1e-12);
  expect_close(with_eps, t("wn.zero_row.eps12"));
  // Asks for exact zeros, since expect_close would also accept tiny leftovers below its tolerance.
  EXPECT_TRUE(with_eps[2].eq(0).all().item<bool>());
  // Without a constant the zero row is 0/0, as in the published codec.
  EXPECT_TRUE(wn_conv1d_weight(t("wn.zero_row.v"), t("wn.g"), 0.0)[2].isnan().all().item<bool>());
}

TEST_F(ConvBlocks, TransposedWeightNormsPerInputChannel) {
  const at::Tensor weight = wn_conv_transpose1d_weight(t("wnt.v"), t("wnt.g"), 0.0);
  expect_close(weight, t("wnt.eps0"));
  // Running the weight through a real transposed convolution (stride 2, padding 1) also checks its
  // axis layout.
  expect_close(at::conv_transpose1d(t("wnt.x"), weight, t("wnt.bias"), 2, 1), t("wnt.y"));
}

TEST_F(ConvBlocks, WeightNormRefusesAMisshapenGain) {
  EXPECT_THROW(wn_conv1d_weight(t("wn.v"), at::ones({4, 1, 1}), 0.0), c10::Error);
  EXPECT_THROW(wn_conv1d_weight(at::ones({5, 3}), t("wn.g"), 0.0), c10::Error);
}

TEST_F(ConvBlocks, SnakeMatchesTheReferenceAtRankThreeAndFour) {
  expect_close(snake(t("snake.x"), t("snake.alpha")), t("snake.y"));
  expect_close(snake(t("snake4.x"), t("snake.alpha")), t("snake4.y"));
}

TEST_F(ConvBlocks, SnakeWithZeroAlphaIsTheIdentityAndNeedsRankThree) {
  const at::Tensor x = t("snake.x");
  EXPECT_TRUE(at::equal(snake(x, at::zeros({1, 3, 1})), x));
  EXPECT_THROW(snake(at::ones({3, 4}), at::zeros({1, 3, 1})), c10::Error);
}

}  // namespace
}  // namespace ploven::audio::library
