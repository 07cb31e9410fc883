// The MusicGen networks and token loop against python3-torch's reference on a tiny random checkpoint in
// the published layout, and the loading of a full-size checkpoint from a zero-sparse file.

#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "audio/error.h"
#include "audio/music/library/musicgen.h"
#include "audio/music/library/tests/support.h"
#include "audio/music/musicgen_tiny.h"
#include "platform/testing/temp_dir.h"

namespace ploven::audio::music {
namespace {

// Holds the token model to account in three ways: the networks against stored reference tensors,
// the cached generation loop against one that recomputes the whole prefix, and the delay, guidance
// and sampling helpers against values worked by hand. The fixture writes the tiny checkpoint and
// its references once for the suite, while the model is loaded afresh from disk in the tests that
// run it. That matters because a forward pass can enlarge the decoder's position table, so a model
// shared between tests would make their row counts depend on test order. The tests outside the
// fixture need no checkpoint, apart from the full-size load, which writes its own.
MusicGenModelConfig tiny() { return tiny_token_model_config(); }

class TinyMusicGen : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test. The paths built in `ref()` and `model()` both point
  // into this directory, so neither may be called before it has been filled.
  static void SetUpTestSuite() {
    dir = new test_support::TempDir("musicgen");
    testing::write_models("musicgen", dir->path());
  }
  static void TearDownTestSuite() { delete dir; }
  static std::filesystem::path ref() { return dir->path() / "ref.safetensors"; }
  // Loads from disk at each call and returns an independent model, so the initial position table
  // has its 8 rows again whatever earlier tests ran.
  static MusicGenModel model() {
    return MusicGenModel::load(WeightSource(open_safetensors_store(dir->path() / "model.safetensors")), tiny());
  }
  // Converts to 64-bit integers whatever type the file holds, since the ids are later read with
  // `item<std::int64_t>()` or used as token ids.
  static at::Tensor ids(const std::string& name) { return testing::reference(ref(), name).to(at::kLong); }
  static test_support::TempDir* dir;
};
test_support::TempDir* TinyMusicGen::dir = nullptr;

TEST_F(TinyMusicGen, DecoderLogitsMatchTheReferenceAndThePositionTableGrows) {
  MusicGenModel m = model();
  EXPECT_EQ(m.decoder.position_rows(), 8);
  // The clone keeps the saved rows apart from the table the decoder owns. Without it a table
  // rewritten in place would be compared with itself.
  at::Tensor first_rows = m.decoder.positions().clone();
  std::vector<at::Tensor> logits = m.decoder.forward(ids("dec_ids"), testing::reference(ref(), "dec_enc"));
  ASSERT_EQ(logits.size(), 4U);
  // The decoder returns one score tensor for each of the four codebooks, with positions along
  // dimension 1.
  for (std::size_t k = 0; k < 4; ++k) testing::expect_close(logits[k], testing::reference(ref(), "logits" + std::to_string(k)));
  // 11 positions outgrow the 8-row table: it doubles, its first rows unchanged.
  EXPECT_EQ(m.decoder.position_rows(), 16);
  testing::expect_close(m.decoder.positions().slice(0, 0, 8), first_rows, 1e-6);
  // The last position alone gives the same scores.
  std::vector<at::Tensor> last = m.decoder.forward(ids("dec_ids"), testing::reference(ref(), "dec_enc"), 0, true);
  // The slice keeps dimension 1 at size 1, matching the shape of a last-position-only pass. With
  // 11 positions the last one has index 10.
  testing::expect_close(last[2], logits[2].slice(1, 10, 11));
}

TEST_F(TinyMusicGen, CachedStepsGiveTheScoresOfTheWholePrefix) {
  MusicGenModel m = model();
  at::Tensor all = ids("dec_ids");  // (2, 4, 11): past the 8-row position table
  at::Tensor enc = testing::reference(ref(), "dec_enc");
  // Two rows of different encoder lengths (3 and 1): the shorter is padded and masked in the batch.
  const std::array<at::Tensor, 2> rows{enc.slice(0, 0, 1), enc.slice(0, 1, 2).slice(1, 0, 1)};
  DecoderCache cache = m.decoder.start(rows, 2);  // too small: grows on the way
  // Compares the newest position's cached scores with an uncached pass over the first `upto`
  // positions. Each row is recomputed alone with its own unpadded encoder states, so padding that
  // leaked into the batched attention would show up as a difference in row 1.
  auto check = [&](const std::vector<at::Tensor>& got, std::int64_t upto) {
    ASSERT_EQ(got.size(), 4U);
    for (std::int64_t r = 0; r < 2; ++r) {
      // Slicing instead of indexing keeps the batch dimension, giving (1, 4, upto), the layout
      // `forward` takes.
      at::Tensor prefix = all.slice(0, r, r + 1).slice(2, 0, upto);
      std::vector<at::Tensor> want = m.decoder.forward(prefix, rows[static_cast<std::size_t>(r)], 0, true);
      for (std::size_t k = 0; k < 4; ++k) testing::expect_close(got[k].slice(0, r, r + 1), want[k], 1e-4);
    }
  };
  // Several positions at once, then one at a time.
  check(m.decoder.step(all.slice(2, 0, 3), cache), 3);
  // The length counts positions fed, not calls: one step of three positions gives 3, already
  // beyond the capacity of 2 asked for at the start.
  EXPECT_EQ(cache.length(), 3);
  // Position s is fed alone and must score like a prefix of s + 1 positions. At s = 8 the decoder
  // needs a ninth position row, so both the cache and the table grow while earlier keys and values
  // must stay valid.
  for (std::int64_t s = 3; s < 11; ++s) check(m.decoder.step(all.slice(2, s, s + 1), cache), s + 1);
  EXPECT_EQ(cache.length(), 11);
  // A batch of the wrong size or no position at all is refused and leaves the cache as it was.
  EXPECT_THROW(m.decoder.step(all.slice(0, 0, 1).slice(2, 0, 1), cache), AudioError);
  // An empty slice along the position dimension still has the right batch size, so this isolates
  // the check for missing positions.
  EXPECT_THROW(m.decoder.step(all.slice(2, 0, 0), cache), AudioError);
  EXPECT_EQ(cache.length(), 11);
  // Starting a cache needs at least one row of encoder states to define the batch. States whose
  // shape does not fit the decoder are refused at the same point, before any step is taken.
  EXPECT_THROW(m.decoder.start(std::vector<at::Tensor>{}, 4), AudioError);
  EXPECT_THROW(m.decoder.start(std::vector<at::Tensor>{at::zeros({1, 2, 5})}, 4), AudioError);
}

TEST_F(TinyMusicGen, EncodecDecodesLikeTheReferenceEvenForOneFrame) {
  MusicGenModel m = model();
  testing::expect_close(m.audio_encoder.decode(ids("grid")), testing::reference(ref(), "wave"));
  // A single frame is the shortest grid, where convolution padding has the least input to work
  // with. It must still give the full 640 samples of a frame.
  at::Tensor one = m.audio_encoder.decode(ids("grid_one"));
  EXPECT_EQ(one.size(2), 640);
  testing::expect_close(one, testing::reference(ref(), "wave_one"));
}

TEST_F(TinyMusicGen, GreedyLoopWithGuidanceGivesTheReferenceCodes) {
  MusicGenModel m = model();
  at::Tensor prompt = ids("prompt");
  std::vector<std::uint32_t> prompt_ids;
  for (std::int64_t i = 0; i < prompt.numel(); ++i) prompt_ids.push_back(static_cast<std::uint32_t>(prompt[i].item<std::int64_t>()));
  GenerationParams params;
  // No temperature means greedy choice, so the expected codes depend on the scores alone and not
  // on a random generator matching the reference's.
  params.temperature = std::nullopt;
  // Codebook k starts k steps late, so the last of the four starts 3 steps after the first. Six
  // complete frames therefore take 6 + 3 = 9 steps.
  params.max_steps = 6 + 3;
  std::size_t calls = 0;
  // The observer is called once per step, counting from 1, and its return value decides whether
  // the loop goes on.
  TokenGrid grid = generate_codes(m, prompt_ids, params, [&](std::size_t done, std::size_t total) {
    EXPECT_EQ(done, ++calls);
    EXPECT_EQ(total, 9U);
    return true;
  });
  EXPECT_EQ(grid.frames, 6U);
  EXPECT_EQ(grid.num_codebooks, 4U);
  at::Tensor expected = ids("greedy_codes").flatten();
  std::vector<std::uint32_t> want;
  for (std::int64_t i = 0; i < expected.numel(); ++i) want.push_back(static_cast<std::uint32_t>(expected[i].item<std::int64_t>()));
  EXPECT_EQ(grid.codes, want);
  EXPECT_EQ(decode_codes(m, grid).size(), 6U * 640U);
}

TEST_F(TinyMusicGen, SeededSamplingRepeatsAndAnObserverStopsIt) {
  MusicGenModel m = model();
  GenerationParams params;
  // Seven steps less the delay of 3 leave the 4 frames checked below.
  params.max_steps = 7;
  const std::vector<std::uint32_t> prompt{4, 8, 1};
  TokenGrid a = generate_codes(m, prompt, params, nullptr);
  // The same parameters must give the same grid again, so the random state has to start from the
  // seed in each call and not carry over from the last one.
  TokenGrid b = generate_codes(m, prompt, params, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.frames, 4U);
  params.seed = 1;
  EXPECT_NE(generate_codes(m, prompt, params, nullptr).codes, a.codes);
  std::size_t seen = 0;
  try {
    // Returning false at the third step ends the loop with an exception instead of a partial grid.
    // `seen` staying at 3 shows that no further step was reported after the refusal.
    generate_codes(m, prompt, params, [&](std::size_t done, std::size_t) { seen = done; return done < 3; });
    ADD_FAILURE() << "not stopped";
  } catch (const AudioError& error) {
    EXPECT_EQ(error.code(), (AudioError::Code{AudioError::Family::Generation, AudioError::Kind::Stopped}));
  }
  EXPECT_EQ(seen, 3U);
}

/// The loop as plain prefix recomputation: both rows separately through the whole grid at every step.
TokenGrid uncached_codes(MusicGenModel& m, const std::vector<std::uint32_t>& prompt, const GenerationParams& params) {
  const std::uint32_t pad = m.config.decoder.pad_token_id;
  const std::size_t n = static_cast<std::size_t>(m.config.decoder.num_codebooks);
  // Prompt ids are 32-bit unsigned and are widened here because the id tensor is built as 64-bit
  // integers.
  std::vector<std::int64_t> wide(prompt.begin(), prompt.end());
  at::Tensor cond = m.encode(at::tensor(wide, at::kLong).view({1, -1}));
  // The unconditional branch of the guidance is encoded from a single token with id 0, so its
  // encoder length is 1 whatever the prompt's length.
  at::Tensor uncond = m.encode(at::zeros({1, 1}, at::kLong));
  LogitsSampler sampler(params.seed, params.temperature, params.top_k, params.top_p);
  // Codebook k begins with k pads, which stand for the steps before its first real token.
  DelayHistory history = init_delay_history(n, pad);
  // Takes the scores at the last position of batch row 0 as a plain vector. `contiguous` is needed
  // because the values are then read as one unbroken run of floats.
  auto last = [](const at::Tensor& t) {
    at::Tensor row = t.select(0, 0).select(0, t.size(1) - 1).contiguous();
    return std::vector<float>(row.data_ptr<float>(), row.data_ptr<float>() + row.numel());
  };
  for (std::size_t step = 0; step < params.max_steps; ++step) {
    // The input at step s has s + 1 columns: the start column followed by s columns from the
    // history. At step 0 the model sees just the start tokens.
    at::Tensor input = at::tensor(delay_input_grid(history, step, pad), at::kLong)
                           .view({1, static_cast<std::int64_t>(n), static_cast<std::int64_t>(step + 1)});
    std::vector<std::vector<float>> c, u;
    // The two conditions run in separate passes, so neither row is padded to the other's length.
    // The result is what the padded and masked batch in `generate_codes` must reproduce.
    for (const at::Tensor& t : m.decoder.forward(input, cond, 0, true)) c.push_back(last(t));
    for (const at::Tensor& t : m.decoder.forward(input, uncond, 0, true)) u.push_back(last(t));
    std::vector<bool> active(n);
    // Codebook k draws its first token at step k. Before that it counts as inactive, and its
    // history is not extended because the pads are already there.
    for (std::size_t k = 0; k < n; ++k) active[k] = step >= k;
    std::vector<std::uint32_t> tokens = sample_codebooks(c, u, active, params.guidance_scale, pad, sampler);
    for (std::size_t k = 0; k < n; ++k) {
      if (active[k]) history[k].push_back(tokens[k]);
    }
  }
  // After 12 steps codebook k holds k pads and 12 - k drawn tokens, 12 entries in all. Dropping
  // the pads and cutting to the shortest codebook leaves 12 - 3 = 9 frames.
  auto undelayed = undelay_codes(history);
  EXPECT_TRUE(undelayed);
  return TokenGrid{std::move(undelayed->first), undelayed->second, n};
}

TEST_F(TinyMusicGen, CachedBatchedLoopDrawsTheTokensOfTheUncachedOneForMusicGenAndAudioGen) {
  test_support::TempDir sfx("audiogen");
  testing::write_models("audiogen", sfx.path());
  const MusicGenModelConfig audiogen = tiny_token_model_config(true);
  struct Case {
    const char* name;
    std::optional<double> temperature;
    std::uint64_t seed;
  };
  // The greedy case compares scores alone. The sampled ones also demand that both loops use up
  // random numbers in the same order, since one extra draw would shift all later tokens.
  const Case cases[] = {{"greedy", std::nullopt, 0}, {"sampled seed 0", 1.0, 0}, {"sampled seed 3", 1.0, 3}};
  for (bool sound_effects : {false, true}) {
    MusicGenModel m = sound_effects ? MusicGenModel::load(WeightSource(open_safetensors_store(sfx.path() / "model.safetensors")), audiogen)
                                    : model();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(sound_effects ? "audiogen " : "musicgen ") + c.name);
      GenerationParams params;
      params.temperature = c.temperature;
      params.seed = c.seed;
      params.top_k = 20;  // of 32 codes: the draws depend on more than the best few
      params.max_steps = 12;  // past the 8-row position table
      const std::vector<std::uint32_t> prompt{7, 3, 12, 1};
      std::size_t calls = 0;
      // The expression both counts and checks: a skipped or repeated step number makes it false,
      // which stops the run with an exception.
      TokenGrid cached = generate_codes(m, prompt, params, [&](std::size_t done, std::size_t) { return done == ++calls; });
      EXPECT_EQ(calls, 12U);
      TokenGrid plain = uncached_codes(m, prompt, params);
      EXPECT_EQ(cached.frames, 9U);
      EXPECT_EQ(cached, plain);
    }
  }
}

TEST_F(TinyMusicGen, AMissingHeadOrAMisShapedWeightFailsTheLoad) {
  MusicGenModelConfig more = tiny();
  // Codebook layers are numbered from 0 and the checkpoint has four, so asking for a fifth makes
  // index 4 the first absent tensor.
  more.decoder.num_codebooks = 5;
  WeightSource root(open_safetensors_store(dir->path() / "model.safetensors"));
  try {
    MusicGenModel::load(root, more);
    FAIL();
  } catch (const AudioError& error) {
    EXPECT_STREQ(error.what(), "tensorkit error: cannot find tensor audio_encoder.quantizer.layers.4.codebook.embed");
  }
  // Starts again from the matching configuration so that the feed-forward width is the one thing
  // that disagrees: 40 expected against 48 stored. The source is reused, as a failed load leaves
  // it readable.
  MusicGenModelConfig wide = tiny();
  wide.decoder.ffn_dim = 40;
  try {
    MusicGenModel::load(root, wide);
    FAIL();
  } catch (const AudioError& error) {
    EXPECT_STREQ(error.what(),
                 "tensorkit error: shape mismatch for decoder.model.decoder.layers.0.fc1.weight, expected [40, 24], got [48, 24]");
  }
}

TEST(MusicGenPieces, SinusoidalTableAndCausalMask) {
  // Width 4 holds two frequencies, 1 and 1e-4, with both cosines first and both sines after them.
  // Position 0 is therefore (1, 1, 0, 0).
  at::Tensor t = sinusoidal_positions(3, 4);
  for (int p = 0; p < 3; ++p) {
    EXPECT_NEAR(t[p][0].item<float>(), std::cos(p), 1e-6);
    EXPECT_NEAR(t[p][1].item<float>(), std::cos(p * 1e-4), 1e-6);
    EXPECT_NEAR(t[p][2].item<float>(), std::sin(p), 1e-6);
    EXPECT_NEAR(t[p][3].item<float>(), std::sin(p * 1e-4), 1e-6);
  }
  // An odd width has no partner for its last column, which is filled with zeros: two cosines, two
  // sines and one zero column make 5.
  at::Tensor odd = sinusoidal_positions(4, 5);
  EXPECT_EQ(odd.sizes(), (std::vector<std::int64_t>{4, 5}));
  EXPECT_EQ(odd.select(1, 4).abs().sum().item<float>(), 0.0f);
  at::Tensor mask = causal_mask(3, 3);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (j > i) EXPECT_TRUE(std::isinf(mask[i][j].item<float>()));
      else EXPECT_EQ(mask[i][j].item<float>(), 0.0f);
    }
  }
  // One query over four keys is the newest position, with all the keys at or before it, so nothing
  // is masked. A cached single step relies on this.
  EXPECT_EQ(causal_mask(1, 4).abs().sum().item<float>(), 0.0f);
}

TEST(MusicGenPieces, DelayPatternGridAndUndelay) {
  // The initial history already holds the delay: codebook k gets k pads, so codebook 0 is empty
  // and codebook 3 has three.
  DelayHistory h = init_delay_history(4, 99);
  EXPECT_EQ(h[0].size(), 0U);
  EXPECT_EQ(h[3], (std::vector<std::uint32_t>{99, 99, 99}));
  // Step 0: one column of start tokens.
  EXPECT_EQ(delay_input_grid(h, 0, 99), (std::vector<std::int64_t>{99, 99, 99, 99}));
  h[0] = {10, 11};
  h[1] = {99, 20};
  // Each row is a start token followed by the first two history entries, giving 99, 10, 11 for
  // codebook 0 and 99, 99, 20 for codebook 1. Codebook 3 already holds three pads, of which two
  // are used.
  std::vector<std::int64_t> g = delay_input_grid(h, 2, 99);  // 4 rows of 3 columns
  EXPECT_EQ(g, (std::vector<std::int64_t>{99, 10, 11, 99, 99, 20, 99, 99, 99, 99, 99, 99}));
  // The newest column alone, as a cached step feeds it.
  EXPECT_EQ(delay_input_column(h, 2, 99), (std::vector<std::int64_t>{11, 20, 99, 99}));
  // The column for step s is history entry s - 1. Step 0 has no such entry and falls back to the
  // start token.
  EXPECT_EQ(delay_input_column(h, 0, 99), (std::vector<std::int64_t>{99, 99, 99, 99}));
  EXPECT_EQ(delay_input_column(h, 1, 99), (std::vector<std::int64_t>{10, 99, 99, 99}));
  // Four steps of four codebooks: one frame, codebook k's token drawn at step k.
  DelayHistory done{{1, 2, 3, 4}, {9, 5, 6, 7}, {9, 9, 8, 9}, {9, 9, 9, 3}};
  // Frame 0 takes entry k of codebook k, the diagonal 1, 5, 8, 3. The later entries of codebook 0
  // belong to frames the last codebook has not reached, so 4 - 3 = 1 frame is returned.
  auto u = undelay_codes(done);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->second, 1U);
  EXPECT_EQ(u->first, (std::vector<std::uint32_t>{1, 5, 8, 3}));
  // With no token for the first codebooks not even one frame is complete, and the result is empty
  // instead of a grid of zero frames.
  EXPECT_FALSE(undelay_codes(DelayHistory{{}, {}, {9}}));
}

TEST(MusicGenPieces, GuidanceAndInactiveCodebooksTakeNoDraw) {
  std::vector<std::vector<float>> cond{{0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
  std::vector<std::vector<float>> uncond{{0.0f, 2.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
  LogitsSampler greedy(0, std::nullopt, std::nullopt, std::nullopt);
  // Codebook 0: 2 + 3 * (1 - 2) = -1 at index 1, so index 0 (first of the ties at 0) wins.
  EXPECT_EQ(sample_codebooks(cond, uncond, {true, true}, 3.0, 7, greedy), (std::vector<std::uint32_t>{0, 2}));
  // The inactive codebook yields the pad value 7 without looking at its scores. Codebook 1 is
  // unaffected: 0 + 3 * (1 - 0) = 3 at index 2 still wins.
  EXPECT_EQ(sample_codebooks(cond, uncond, {false, true}, 3.0, 7, greedy), (std::vector<std::uint32_t>{7, 2}));
  // Draws of active codebooks do not depend on inactive ones or on the pad token.
  std::vector<std::vector<float>> flat(2, std::vector<float>(50, 0.0f));
  // Both samplers start from the same seed, and equal scores leave the choice to the random
  // number, so an extra draw would be visible. The top-k limit of 250 exceeds the 50 candidates
  // and must be accepted.
  LogitsSampler a(5, 1.0, 250, 0.9), b(5, 1.0, 250, 0.9);
  EXPECT_EQ(sample_codebooks(flat, flat, {false, true}, 3.0, 7, a)[1],
            sample_codebooks(flat, flat, {false, true}, 3.0, 1234, b)[1]);
}

TEST(LogitsSampler, TopKAndTopPKeepOnlyTheirCandidates) {
  std::vector<float> scores{0.0f, 5.0f, 4.9f, -3.0f, 4.8f};
  LogitsSampler top2(1, 1.0, 2, std::nullopt);
  // The exponentials of the scores are about 148, 134 and 122 for the three best, which gives
  // index 1 a share near 0.37. That alone covers 0.3, so the nucleus is a single token and the
  // draw is certain.
  LogitsSampler nucleus(1, 1.0, std::nullopt, 0.3);
  for (int i = 0; i < 200; ++i) {
    std::uint32_t t = top2.sample(scores);
    EXPECT_TRUE(t == 1 || t == 2) << t;
    EXPECT_EQ(nucleus.sample(scores), 1U);
  }
  LogitsSampler again(1, 1.0, 2, std::nullopt);
  LogitsSampler same(1, 1.0, 2, std::nullopt);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(again.sample(scores), same.sample(scores));
  // No scores means no token to return, so sampling throws.
  EXPECT_THROW(again.sample({}), AudioError);
}

TEST(MusicGenFullSize, SmallLoadsFromAZeroSparseCheckpoint) {
  // Every tensor of MusicGen small with its real shape, the body a sparse run of zeros.
  test_support::TempDir dir("musicgen-full");
  testing::write_models("sparse_musicgen_small", dir.path());
  WeightSource root(open_safetensors_store(dir.path() / "model.safetensors"));
  // The default configuration describes the small model, so a tensor whose name or shape differs
  // from the file would make this load throw.
  MusicGenModel m = MusicGenModel::load(root, MusicGenModelConfig{});
  EXPECT_EQ(m.decoder.position_rows(), 2048);
  EXPECT_TRUE(m.enc_to_dec_proj.has_value());
}

}  // namespace
}  // namespace ploven::audio::music
