/*
 * Exercises read_arch_config and read_eos_token_id on small JSON texts written to disk as
 * config.json. Most configs are spliced together from a few family-specific members and one of two
 * shared member lists. The file path is shared as well, so each text must be read before the next
 * one is written. The tests cover the wording of refusals, the values filled in for absent
 * members, and the end-of-sequence probe, which gives no value where the config reader would
 * throw.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "local/tensorkit_llm/arch_config.h"
#include "local/tensorkit_llm/tests/support/fixtures.h"

namespace ploven::local::tensorkit_llm {
namespace {

// The directory is created on the first call and reused afterwards, with each call replacing the
// previous text. The stream is a temporary, so it is flushed and closed at the end of its
// statement, before the caller gets the path.
std::filesystem::path write_config(const std::string& text) {
  static const auto dir = testing::scratch_dir();
  const auto path = dir / "config.json";
  std::ofstream(path, std::ios::trunc) << text;
  return path;
}

// A bare member list without braces or a trailing comma, so cases put their own members and a
// comma in front. It leaves out max_position_embeddings, which lets one case check that refusal.
const std::string kLlamaCore =
    R"("hidden_size":32,"intermediate_size":64,"vocab_size":100,"num_hidden_layers":2,"num_attention_heads":4,"rms_norm_eps":1e-5)";
// Here rope_theta is the member left out on purpose for a refusal case; texts meant to get past it
// supply their own.
const std::string kQwenCore =
    R"("vocab_size":100,"hidden_size":32,"intermediate_size":64,"num_hidden_layers":3,"num_attention_heads":4,"num_key_value_heads":2,"max_position_embeddings":2048,"rms_norm_eps":1e-6)";

// The llama core with one of its members given as `member` instead.
std::string llama_core_with(const std::string& member) {
  std::string core = kLlamaCore;
  // The key keeps its quotes and colon, so it matches a whole member name: `"hidden_size":null`
  // gives `"hidden_size":`, found at 0. A key absent from the core makes replace throw
  // std::out_of_range.
  const std::string key = member.substr(0, member.find(':') + 1);
  const auto at = core.find(key);
  // The old value is taken to end at the next comma, so it must not contain one itself. For
  // `"hidden_size":32` that comma is at 16. The last member, rms_norm_eps, has none after it and
  // is replaced through the end of the string.
  const auto end = core.find(',', at);
  core.replace(at, end == std::string::npos ? std::string::npos : end - at, member);
  return core;
}

TEST(ArchConfigTest, RefusesWithTheTextOfEachStep) {
  // Each pair holds a config text and a fragment its error must contain. Fragments ending in "at "
  // leave the reported position open.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "tensorkit LLM model load failed: config.json arch probe failed: "},
      {R"({"model_type":"llama","model_type":"llama"})", "config.json arch probe failed: duplicate field `model_type`"},
      {R"({"model_type":"Llama"})",
       "tensorkit LLM unsupported: tensorkit safetensors path: model_type 'Llama' not supported (wired: llama, qwen2, mistral)"},
      {R"({"hidden_size":1})", "model_type '' not supported"},
      {R"({"model_type":"llama",)" + kLlamaCore + "}", "LlamaConfig parse failed: missing field `max_position_embeddings`"},
      {R"({"model_type":"llama","max_position_embeddings":8,"eos_token_id":"x",)" + kLlamaCore + "}",
       "LlamaConfig parse failed: data did not match any variant of untagged enum LlamaEosToks"},
      {R"({"model_type":"llama","max_position_embeddings":8,"rope_scaling":{"type":"linear","factor":2.0},)" + kLlamaCore + "}",
       "LlamaConfig parse failed: missing field `low_freq_factor`"},
      {R"({"model_type":"qwen2",)" + kQwenCore + "}", "qwen2 Config parse failed: missing field `rope_theta`"},
      {R"({"model_type":"qwen2","rope_theta":1e6,"hidden_act":"elu",)" + kQwenCore + "}", "qwen2 Config parse failed: "},
      {R"({"model_type":"mistral","vocab_size":1})", "mistral Config parse failed: missing field `hidden_size`"},
      // A value of the wrong type is refused naming its key and the value as given.
      {R"({"model_type":5})", "config.json arch probe failed: model_type: invalid type: integer `5`, expected a string at "},
      {R"({"model_type":"llama","max_position_embeddings":8,)" + llama_core_with(R"("rms_norm_eps":"1e-5")") + "}",
       R"(LlamaConfig parse failed: rms_norm_eps: invalid type: string "1e-5", expected f64 at )"},
      {R"({"model_type":"llama","max_position_embeddings":8,)" + llama_core_with(R"("hidden_size":null)") + "}",
       "LlamaConfig parse failed: hidden_size: invalid type: null, expected u64 at "},
      {R"({"model_type":"qwen2","rope_theta":1e6,"use_sliding_window":"yes",)" + kQwenCore + "}",
       R"(qwen2 Config parse failed: use_sliding_window: invalid type: string "yes", expected a boolean at )"},
      {R"({"model_type":"mistral","rope_theta":null})", "mistral Config parse failed: rope_theta: invalid type: null, expected f64 at "},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    try {
      read_arch_config(write_config(text));
      // Without this, a text that parsed would pass unnoticed, as the only expectation sits in the
      // handler. An exception of another type escapes and ends the test with a failure.
      ADD_FAILURE() << "parsed";
    } catch (const TensorkitLlmError& e) {
      EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << e.what();
    }
  }
  // A long value is cut in the refusal, as every quoted value is.
  try {
    // The other required members are missing too, so this also relies on the wrong type being
    // reported ahead of any missing field.
    read_arch_config(write_config(R"({"model_type":"llama","rms_norm_eps":")" + std::string(100000, 'x') + "\"}"));
    ADD_FAILURE() << "parsed";
  } catch (const TensorkitLlmError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("rms_norm_eps: invalid type: string \"xxx"), std::string::npos) << text;
    EXPECT_NE(text.find("\xE2\x80\xA6\", expected f64"), std::string::npos) << text;
    // The bound shows that the 100000 characters were not copied into the message, while the first
    // check shows that its beginning was kept.
    EXPECT_LT(text.size(), 400U);
  }
  try {
    read_arch_config("/nonexistent/config.json");
    ADD_FAILURE();
  } catch (const TensorkitLlmError& e) {
    // rfind with position 0 can match only at the start, making this a prefix test that leaves the
    // system's own reason open.
    EXPECT_EQ(std::string(e.what()).rfind("tensorkit LLM model load failed: cannot read /nonexistent/config.json: ", 0), 0U);
  }
}

TEST(ArchConfigTest, FillsDefaults) {
  const auto llama = read_arch_config(write_config(R"({"model_type":"llama","max_position_embeddings":8,"rope_scaling":null,)" +
                                                   kLlamaCore + "}"));
  const auto& l = std::get<LlamaModelConfig>(llama.get());
  // The core has no num_key_value_heads; the expected 4 equals its num_attention_heads.
  EXPECT_EQ(l.num_key_value_heads, 4U);
  EXPECT_EQ(l.rope_theta, 10000.0F);
  EXPECT_FALSE(l.tie_word_embeddings);
  // An explicit null for rope_scaling is accepted and leaves no frequency factors, unlike the
  // incomplete object refused in the test above.
  EXPECT_TRUE(llama.spec().rope_freq_factors.empty());

  // An activation written as an object is named by its key, so this parses, whereas the plain
  // string "elu" is refused.
  const auto qwen = read_arch_config(write_config(R"({"model_type":"qwen2","rope_theta":1e6,"hidden_act":{"elu":1.0},)" + kQwenCore + "}"));
  const auto& q = std::get<Qwen2Config>(qwen.get());
  // Neither window member is given: 2048 matches the core's max_position_embeddings and 3 its
  // num_hidden_layers.
  EXPECT_EQ(q.sliding_window, 2048U);
  EXPECT_EQ(q.max_window_layers, 3U);
  EXPECT_FALSE(q.use_sliding_window);
  EXPECT_EQ(q.hidden_act.name, "elu");
  EXPECT_THROW(qwen.spec(), TensorkitLlmError);  // an activation the model does not run is refused, not ignored
  EXPECT_EQ(qwen.max_position_embeddings(), 2048U);

  const auto mistral = read_arch_config(write_config(
      R"({"model_type":"mistral","vocab_size":100,"hidden_size":64,"intermediate_size":64,"num_hidden_layers":1,"num_key_value_heads":8,"max_position_embeddings":64,"rms_norm_eps":1e-5,"rope_theta":1e4,"use_flash_attn":true})"));
  const auto& m = std::get<MistralConfig>(mistral.get());
  EXPECT_EQ(m.num_attention_heads, 32U);
  EXPECT_EQ(m.hidden_act.name, "silu");
  // The text sets use_flash_attn to true, yet the parsed config must still say false.
  EXPECT_FALSE(m.use_flash_attn);
  // The head size follows from the defaulted head count: hidden_size 64 over 32 heads is 2.
  EXPECT_EQ(mistral.spec().head_dim, 2U);
}

TEST(ArchConfigTest, EndOfSequenceProbe) {
  // A list yields its first id. An empty list, a string, null and text that is not JSON all give
  // nullopt rather than an exception.
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {R"({"eos_token_id":[128001,128008]})", 128001}, {R"({"eos_token_id":2})", 2}, {R"({"eos_token_id":[]})", std::nullopt},
      {R"({"eos_token_id":"x"})", std::nullopt},        {R"({"eos_token_id":null})", std::nullopt}, {"nope", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_eos_token_id(write_config(text)), want) << text;
}

}  // namespace
}  // namespace ploven::local::tensorkit_llm
