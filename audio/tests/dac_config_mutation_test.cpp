// The DAC checkpoint's config.json comes from the hub: mutated copies of a real-shaped one must give a
// configuration or the JSON reader's own error.

#include <gtest/gtest.h>

#include "audio/codec/dac.h"
#include "platform/testing/remote/mutation.h"

namespace ploven::audio {
namespace {

constexpr const char* kConfig =
    R"({"codebook_dim": 8, "codebook_loss_weight": 1.0, "codebook_size": 1024, "commitment_loss_weight": 0.25,)"
    R"( "decoder_hidden_size": 1536, "downsampling_ratios": [2, 4, 8, 8], "encoder_hidden_size": 64,)"
    R"( "hidden_size": 1024, "hop_length": 512, "model_type": "dac", "n_codebooks": 9, "quantizer_dropout": 0.0,)"
    R"( "sampling_rate": 44100, "torch_dtype": "float32", "transformers_version": "4.46.0",)"
    R"( "upsampling_ratios": [8, 8, 4, 2]})";

TEST(DacConfigMutation, EveryMutationParsesOrIsRefused) {
  const HfDacConfig real = parse_dac_config(kConfig);
  EXPECT_EQ(real.sampling_rate, 44100u);
  EXPECT_EQ(real.n_codebooks, 9u);
  EXPECT_EQ(real.hidden_size, 1024u);
  ploven::testing::Mutator mutator(46);
  std::size_t failures = 0;
  for (const std::string& input : mutator.json_mutations(kConfig, 3000)) {
    if (!ploven::testing::expect_clean<codec::JsonError>([](std::string_view text) { (void)parse_dac_config(text); },
                                                         input, "config.json")) {
      if (++failures > 5) break;
    }
  }
}

}  // namespace
}  // namespace ploven::audio
