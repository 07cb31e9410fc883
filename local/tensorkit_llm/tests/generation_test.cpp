#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "local/tensorkit_llm/generation.h"

namespace ploven::local::tensorkit_llm {
namespace {

TEST(PromptTest, EachFamilyWritesItsFormat) {
  const std::vector<ChatTurn> turns = {{"system", "S"}, {"user", "U"}, {"assistant", "A"}, {"user", "V"}};
  EXPECT_EQ(build_chat_prompt(ArchTag::Llama, turns),
            "<s>[INST] <<SYS>>\nS\n<</SYS>>\n\nU [/INST] A </s><s>[INST] V [/INST] ");
  EXPECT_EQ(build_chat_prompt(ArchTag::Mistral, turns), "<s>[INST] S\n\nU [/INST] A</s> [INST] V [/INST] ");
  EXPECT_EQ(build_chat_prompt(ArchTag::Qwen2, turns),
            "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\nA<|im_end|>\n"
            "<|im_start|>user\nV<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(build_gguf_prompt(turns),
            "<|system|>\nS\n<|end|>\n<|user|>\nU\n<|end|>\n<|assistant|>\nA\n<|end|>\n<|user|>\nV\n<|end|>\n<|assistant|>\n");
}

TEST(PromptTest, SystemTurnsRolesAndEmptyConversations) {
  // Only the last system text before the first user turn counts; a later one is never written.
  EXPECT_EQ(build_chat_prompt(ArchTag::Llama, {{"system", "one"}, {"system", "two"}, {"user", "u"}, {"system", "late"}}),
            "<s>[INST] <<SYS>>\ntwo\n<</SYS>>\n\nu [/INST] ");
  EXPECT_EQ(build_chat_prompt(ArchTag::Mistral, {{"user", "a"}, {"user", "b"}}), "<s>[INST] a [/INST] [INST] b [/INST] ");
  EXPECT_EQ(build_chat_prompt(ArchTag::Qwen2, {{"tool", "t"}}), "<|im_start|>user\nt<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(build_chat_prompt(ArchTag::Llama, {{"tool", "t"}}), "t ");
  EXPECT_EQ(build_gguf_prompt({}), "<|assistant|>\n");
}

TEST(ContextTest, KeepsTheEndOfAPromptThatDoesNotFit) {
  std::vector<std::uint32_t> ids(4000);
  std::iota(ids.begin(), ids.end(), 0U);
  const auto kept = fit_to_context(ids, 4096, 512);
  ASSERT_EQ(kept.size(), 3584U);
  EXPECT_EQ(kept.front(), 416U);
  EXPECT_EQ(fit_to_context(ids, 8192, 512).size(), 4000U);
  EXPECT_TRUE(fit_to_context(ids, 100, 512).empty());
}

// The sampler as first written: a softmax, a stable sort of every id for the nucleus, a walk of the whole
// vocabulary for the draw. The sampler must pick what this one picks, draw for draw.
class ReferenceSampler {
 public:
  ReferenceSampler(std::optional<double> temperature, std::optional<double> top_p)
      : temperature_(temperature.value_or(0.7)), top_p_(top_p) {}

  std::uint32_t sample(std::span<const float> logits) {
    if (temperature_ < 1e-7) {
      return static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    }
    const float t = static_cast<float>(temperature_);
    float top = -INFINITY;
    for (float v : logits) top = std::max(top, v / t);
    if (!std::isfinite(top)) throw std::runtime_error("logits are not finite");
    std::vector<float> p(logits.size());
    float sum = 0;
    for (std::size_t i = 0; i < p.size(); ++i) sum += p[i] = std::exp(logits[i] / t - top);
    for (float& v : p) v /= sum;
    if (top_p_ && *top_p_ > 0 && *top_p_ < 1) {
      std::vector<std::uint32_t> order(p.size());
      std::iota(order.begin(), order.end(), 0U);
      std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return p[a] > p[b]; });
      float running = 0;
      bool reached = false;
      for (std::uint32_t i : order) {
        if (reached) {
          p[i] = 0;
          continue;
        }
        running += p[i];
        if (running >= static_cast<float>(*top_p_)) reached = true;
      }
    }
    double total = 0;
    for (float v : p) total += v;
    if (!(total > 0) || !std::isfinite(total)) throw std::runtime_error("invalid weights for the draw");
    const double point = std::uniform_real_distribution<double>(0.0, total)(generator_);
    double acc = 0;
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i] <= 0) continue;
      acc += p[i];
      last = static_cast<std::uint32_t>(i);
      if (point < acc) return last;
    }
    return last;
  }

 private:
  double temperature_;
  std::optional<double> top_p_;
  std::mt19937_64 generator_{42};
};

// Logits of `n` tokens in the shape `kind` names, from `seed`.
std::vector<float> logits_of(const std::string& kind, std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float z = normal(rng);
    if (kind == "peaked") out[i] = 4 * z;          // a few tokens hold most of the mass
    else if (kind == "spread") out[i] = 0.5F * z;  // close to flat
    else if (kind == "flat") out[i] = 1.25F;       // every token tied
    else if (kind == "steps") out[i] = std::round(2 * z) / 2;  // large groups of ties
    else if (kind == "masked") out[i] = i % 3 == 0 ? 3 * z : -INFINITY;  // most tokens ruled out
    else if (kind == "huge") out[i] = 1e30F * z;   // a spread too wide for all but the top token
  }
  if (kind == "peaked") out[n / 2] = out[n / 3] = 20;  // two equal leaders
  return out;
}

// A distribution whose running float sum, in sorted order, loses and gains mass by rounding: 64 likely
// tokens (the last ids) hold nearly all of it; then 1000 tokens of 1.3 units of the last place u of a
// sum near 1 (each adds 1 u), 300 of 0.7 u (each adds 1 u again) and 40000 of 0.3 u (lost). `top_p`
// (returned) is 150 u above the running sum after the 1.3 u tokens: their exact sum says the nucleus
// ends among them, while the running sum only reaches it among the 0.7 u tokens.
constexpr float kUlp = 1.0F / (1 << 24);

std::pair<std::vector<float>, float> lossy_case() {
  constexpr std::size_t kHead = 64, kOver = 1000, kUnder = 300, kLost = 40000, kTail = kOver + kUnder + kLost;
  const double head = 1.0 - (1.3 * kOver + 0.7 * kUnder + 0.3 * kLost) * kUlp;
  std::vector<float> logits(kTail + kHead);
  for (std::size_t i = 0; i < logits.size(); ++i) {
    const double p = i >= kTail ? head / kHead : i < kOver ? 1.3 * kUlp : i < kOver + kUnder ? 0.7 * kUlp : 0.3 * kUlp;
    logits[i] = static_cast<float>(std::log(p));
  }
  // The probabilities as the sampler computes them, and the sums that make the case.
  const float top = *std::max_element(logits.begin(), logits.end());
  std::vector<float> p(logits.size());
  float sum = 0;
  for (std::size_t i = 0; i < p.size(); ++i) sum += p[i] = std::exp(logits[i] / 1.0F - top);
  for (float& v : p) v /= sum;
  float running = 0;
  double exact = 0;
  for (std::size_t i = kTail; i < p.size(); ++i) running += p[i], exact += p[i];
  for (std::size_t i = 0; i < kOver; ++i) running += p[i], exact += p[i];
  const float top_p = running + 150 * kUlp;
  EXPECT_GT(exact, top_p + 50 * kUlp);  // the exact sum is past the bound among the 1.3 u tokens
  return {logits, top_p};
}

struct SamplerCase {
  std::string kind;
  std::size_t vocab;
  std::vector<std::optional<double>> temperatures;
  std::vector<std::optional<double>> top_ps;
  int draws;
};

TEST(SamplerTest, PicksWhatAFullSortPicksDrawForDraw) {
  const std::vector<std::optional<double>> all_top_p = {std::nullopt, 0.0, -0.5, 1.0, 1.5, 1e-9, 0.3, 0.5, 0.9, 0.95,
                                                        0.999, 0.9999999};
  const std::vector<std::optional<double>> all_temperatures = {std::nullopt, 0.0, 0.25, 1.0, 3.0};
  const std::vector<SamplerCase> cases = {
      {"peaked", 6000, all_temperatures, all_top_p, 12},
      {"spread", 6000, all_temperatures, all_top_p, 12},
      {"flat", 6000, {1.0}, all_top_p, 12},
      {"steps", 6000, {0.7, 2.0}, all_top_p, 12},
      {"masked", 6000, {0.8}, all_top_p, 12},
      {"huge", 300, {1.0}, all_top_p, 6},
      {"steps", 40, all_temperatures, all_top_p, 30},
      // The vocabulary of the Qwen2 family, in the shapes a model gives.
      {"peaked", 151936, {0.8}, {0.9, 0.95}, 3},
      {"spread", 151936, {0.8}, {0.95, 0.9999999}, 3},
      {"steps", 151936, {1.0}, {0.5}, 2},
  };
  for (const SamplerCase& c : cases) {
    for (const std::optional<double>& temperature : c.temperatures) {
      for (const std::optional<double>& top_p : c.top_ps) {
        Sampler sampler(temperature, top_p);
        ReferenceSampler reference(temperature, top_p);
        for (int draw = 0; draw < c.draws; ++draw) {
          const std::vector<float> logits = logits_of(c.kind, c.vocab, static_cast<std::uint32_t>(draw * 7 + c.vocab));
          ASSERT_EQ(sampler.sample(logits), reference.sample(logits))
              << c.kind << " vocab " << c.vocab << " temperature " << temperature.value_or(-1) << " top_p "
              << top_p.value_or(-1) << " draw " << draw;
        }
      }
    }
  }
}

TEST(SamplerTest, ANucleusThatRoundingMovesIsTheSortedOne) {
  const auto [logits, top_p] = lossy_case();
  Sampler sampler(1.0, top_p);
  ReferenceSampler reference(1.0, top_p);
  for (int draw = 0; draw < 300; ++draw) ASSERT_EQ(sampler.sample(logits), reference.sample(logits)) << "draw " << draw;
}

TEST(SamplerTest, NucleusBoundaries) {
  // Probabilities 1/2, 1/4, 1/8, 1/8: a bound met exactly keeps the token that meets it, and ties go by id.
  const std::vector<float> logits = {std::log(0.125F), std::log(0.5F), std::log(0.125F), std::log(0.25F)};
  const auto picks = [&](double top_p) {
    Sampler sampler(1.0, top_p);
    std::vector<bool> seen(logits.size());
    for (int i = 0; i < 400; ++i) seen[sampler.sample(logits)] = true;
    return seen;
  };
  EXPECT_EQ(picks(0.5), (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(picks(0.75), (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(picks(0.8), (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(picks(0.99), (std::vector<bool>{true, true, true, true}));
}

TEST(SamplerTest, GreedyNucleusAndSeededDraws) {
  const std::vector<float> logits = {0.1F, 2.0F, 1.9F, -1.0F, 1.95F};
  for (std::optional<double> top_p : {std::optional<double>{}, std::optional<double>{0.01}, std::optional<double>{1.0}}) {
    Sampler greedy(0.0, top_p);
    EXPECT_EQ(greedy.sample(logits), 1U);
  }
  Sampler negative(-1.0, std::nullopt);
  EXPECT_EQ(negative.sample(logits), 1U);
  // A nucleus that the top token alone fills leaves only that token.
  Sampler narrow(1.0, 0.01);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(narrow.sample(logits), 1U);
  // The same seed for every sampler: equal inputs, equal draws; and the draws do vary.
  Sampler a(1.5, std::nullopt), b(1.5, std::nullopt);
  std::vector<std::uint32_t> first, second;
  for (int i = 0; i < 64; ++i) {
    first.push_back(a.sample(logits));
    second.push_back(b.sample(logits));
  }
  EXPECT_EQ(first, second);
  EXPECT_GT(std::count_if(first.begin(), first.end(), [](std::uint32_t t) { return t != 1; }), 0);
  // Logits that give no distribution fail the draw, whatever the nucleus.
  for (std::optional<double> top_p : {std::optional<double>{}, std::optional<double>{0.9}}) {
    for (const std::vector<float>& broken : {std::vector<float>{NAN, NAN}, std::vector<float>{1.0F, NAN, 2.0F},
                                             std::vector<float>{-INFINITY, -INFINITY}, std::vector<float>{INFINITY, 0.0F}}) {
      Sampler c(1.0, top_p);
      EXPECT_THROW(c.sample(broken), std::runtime_error);
    }
  }
}

}  // namespace
}  // namespace ploven::local::tensorkit_llm
