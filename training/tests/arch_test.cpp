// config.json for fine-tuning: the architecture probe, the three records with their defaults and
// refusals, the weight-shard names, and the error texts of training and adapter merging.

#include <gtest/gtest.h>

#include <string>

#include "training/arch.h"
#include "training/error.h"
#include "training/manager_error.h"

namespace ploven::training {
namespace {

// The optional keys (sliding window, tying, activation) are left out so that the defaults show.
// The text must end in its closing brace, because a test below cuts off the last character to
// append another key.
const std::string kQwen2 = R"({"model_type":"qwen2","vocab_size":64,"hidden_size":32,"intermediate_size":48,
  "num_hidden_layers":2,"num_attention_heads":4,"num_key_value_heads":1,"max_position_embeddings":128,
  "rope_theta":1000000.0,"rms_norm_eps":1e-6})";
// Leaves out num_key_value_heads and rope_theta, which the llama record fills by itself. It too
// must end in the closing brace, since tests cut that off to add keys.
const std::string kLlama = R"({"model_type":"llama","vocab_size":64,"hidden_size":32,"intermediate_size":48,
  "num_hidden_layers":2,"num_attention_heads":4,"max_position_embeddings":128,"rms_norm_eps":1e-5})";
// Has no num_attention_heads and no head_dim, so both the default head count and the derived head
// size can be seen.
const std::string kMistral = R"({"model_type":"mistral","rope_theta":10000.0,"vocab_size":64,"hidden_size":32,"intermediate_size":48,
  "num_hidden_layers":2,"num_key_value_heads":2,"max_position_embeddings":128,"rms_norm_eps":1e-5})";

// Turns a refusal into its text, so that a test can compare the whole message. Only TrainError is
// caught: another exception type escapes and fails the test. When nothing is thrown, the
// placeholder text makes the comparison fail with a readable reason.
std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const TrainError& e) {
    return e.what();
  }
  return "(no error)";
}

// Drops the first occurrence of a key with its value. The caller includes the trailing comma, so
// what is left is still valid JSON. When the key is not found the text comes back unchanged, and
// the case built on it then fails for want of the expected error.
std::string without(std::string text, const std::string& key_and_value) {
  const auto at = text.find(key_and_value);
  if (at != std::string::npos) text.erase(at, key_and_value.size());
  return text;
}

TEST(ArchProbe, ReadsModelTypeAndGivesEmptyWhenAbsent) {
  EXPECT_EQ(probe_model_type(kQwen2), "qwen2");
  EXPECT_EQ(probe_model_type(R"({"hidden_size": 3})"), "");
  // rfind with position 0 matches only at the start, so this is a prefix test; the JSON reader's
  // own wording after the prefix is left open.
  EXPECT_EQ(error_of([] { probe_model_type("{not json"); }).rfind("model load failed: config.json arch probe failed: ", 0), 0u);
  // The second argument replaces the file's name in the message, which tells a reference model's
  // config from the base model's.
  EXPECT_EQ(error_of([] { probe_model_type("[1]", "reference config.json"); })
                .rfind("model load failed: reference config.json arch probe failed: ", 0),
            0u);
}

TEST(ArchProbe, RefusesModelTypesOutsideTheTableExactly) {
  // The JSON passed along is valid for llama, so the type string alone causes the refusal.
  // Matching is exact: a capital letter or a trailing space is enough to be refused.
  for (const std::string type : {"Llama", "", "gpt2", "qwen2 "}) {
    EXPECT_EQ(error_of([&] { parse_architecture(type, kLlama); }),
              "model load failed: unsupported model_type '" + type + "' (wired: qwen2, llama, mistral)");
  }
}

TEST(ArchConfig, Qwen2DefaultsFillTheOptionalKeys) {
  const ArchSpec s = parse_architecture("qwen2", kQwen2);
  EXPECT_EQ(s.kind, ArchTag::Qwen2);
  // An absent sliding_window takes max_position_embeddings (128), and an absent max_window_layers
  // takes num_hidden_layers (2).
  EXPECT_EQ(s.sliding_window, 128u);
  EXPECT_EQ(s.max_window_layers, 2u);
  EXPECT_FALSE(s.tie_word_embeddings);
  EXPECT_FALSE(s.use_sliding_window);
  EXPECT_EQ(s.hidden_act, "silu");
  // Derived as hidden_size / num_attention_heads = 32 / 4.
  EXPECT_EQ(s.head_dim, 8u);
  EXPECT_DOUBLE_EQ(s.rope_theta, 1000000.0);
}

TEST(ArchConfig, LlamaDefaultsKeyValueHeadsThetaAndTying) {
  const ArchSpec s = parse_architecture("llama", kLlama);
  // With the key absent, the count of key/value heads equals num_attention_heads, here 4.
  EXPECT_EQ(s.num_key_value_heads, 4u);
  EXPECT_DOUBLE_EQ(s.rope_theta, 10000.0);
  EXPECT_FALSE(s.tie_word_embeddings);
  EXPECT_FALSE(s.rope_scaling.has_value());
  // Cuts the closing brace and appends further keys. rope_theta can be added this way because
  // kLlama does not hold it; a repeated key would be refused.
  const std::string scaled = kLlama.substr(0, kLlama.size() - 1) +
                             R"(,"rope_theta":500000.0,"rope_scaling":{"factor":8.0,"low_freq_factor":1.0,
      "high_freq_factor":4.0,"original_max_position_embeddings":8192,"rope_type":"llama3"}})";
  const ArchSpec t = parse_architecture("llama", scaled);
  ASSERT_TRUE(t.rope_scaling.has_value());
  EXPECT_TRUE(t.rope_scaling->llama3);
  EXPECT_EQ(t.rope_scaling->original_max_position_embeddings, 8192u);
}

TEST(ArchConfig, MistralHeadDimGivenOrDerived) {
  const ArchSpec s = parse_architecture("mistral", kMistral);
  EXPECT_EQ(s.num_attention_heads, 32u);  // the record's default
  // Derived from the default head count: 32 / 32 = 1.
  EXPECT_EQ(s.head_dim, 1u);
  EXPECT_EQ(s.hidden_act, "silu");
  EXPECT_FALSE(s.sliding_window.has_value());
  // Left without its closing brace so that the two checks below can end it differently.
  const std::string big = R"({"model_type":"mistral","vocab_size":64,"hidden_size":5120,"intermediate_size":48,
    "num_hidden_layers":1,"num_attention_heads":32,"num_key_value_heads":8,"max_position_embeddings":128,
    "rms_norm_eps":1e-5,"rope_theta":10000.0)";
  // A given head_dim wins over the derived one, which would be 5120 / 32 = 160 as in the next
  // check.
  EXPECT_EQ(parse_architecture("mistral", big + R"(,"head_dim":128})").head_dim, 128u);
  EXPECT_EQ(parse_architecture("mistral", big + "}").head_dim, 160u);
}

TEST(ArchConfig, ParseFailuresNameTheArchitectureAndTheReadersText) {
  struct Case {
    std::string type, text, start, needle;
  };
  // A complete rope_scaling record except for rope_type, which has no default once the record is
  // present.
  const std::string rope_without_type = kLlama.substr(0, kLlama.size() - 1) +
                                        R"(,"rope_scaling":{"factor":8.0,"low_freq_factor":1.0,"high_freq_factor":4.0,
      "original_max_position_embeddings":8192}})";
  // Each case breaks one thing in an otherwise valid config. The duplicate case adds a second
  // vocab_size to a text that already has one, and it must be refused rather than let either value
  // win.
  const std::vector<Case> cases = {
      {"qwen2", without(kQwen2, R"("rope_theta":1000000.0,)"), "model load failed: qwen2 Config parse failed: ",
       "missing field `rope_theta`"},
      {"mistral", without(kMistral, R"("rope_theta":10000.0,)"), "model load failed: mistral Config parse failed: ",
       "missing field `rope_theta`"},
      {"llama", rope_without_type, "model load failed: llama Config parse failed: ", "missing field `rope_type`"},
      {"qwen2", kQwen2.substr(0, kQwen2.size() - 1) + R"(,"vocab_size":3})", "model load failed: qwen2 Config parse failed: ",
       "duplicate field `vocab_size`"},
      {"llama", without(kLlama, R"("vocab_size":64,)"), "model load failed: llama Config parse failed: ",
       "missing field `vocab_size`"},
  };
  for (const auto& c : cases) {
    const std::string text = error_of([&] { parse_architecture(c.type, c.text); });
    // The message is checked in two parts, its start and the field named somewhere after it, so
    // the reader may add a position or other detail without breaking the test.
    EXPECT_EQ(text.rfind(c.start, 0), 0u) << text;
    EXPECT_NE(text.find(c.needle), std::string::npos) << text;
  }
}

TEST(WeightShards, RecognisesNumberedShardNames) {
  // The digits may have any width, and the shard number may equal the total.
  for (const char* yes : {"model-00001-of-00004.safetensors", "model-1-of-2.safetensors", "model-00002-of-00002.safetensors"}) {
    EXPECT_TRUE(is_weight_shard_name(yes)) << yes;
  }
  // These miss the pattern in different ways: no "-of-" part, no digits on one side, letters for
  // digits, a folder in front, another file stem, or a second "-of-" after the total.
  for (const char* no : {"model.safetensors", "model-01.safetensors", "model--of-2.safetensors", "model-1-of-.safetensors",
                         "model-a-of-2.safetensors", "model-1-of-x.safetensors", "sub/model.safetensors",
                         "adapter_model.safetensors", "model-1-of-2-of-3.safetensors"}) {
    EXPECT_FALSE(is_weight_shard_name(no)) << no;
  }
}

TEST(WeightShards, SelectsTopLevelShardsSorted) {
  // The shards are given in reverse, so the result shows the sorting; the index, the adapter and
  // the .bin file are dropped.
  EXPECT_EQ(select_weight_shards({"model-00002-of-00002.safetensors", "model-00001-of-00002.safetensors",
                                  "adapter_model.safetensors", "model.safetensors.index.json", "pytorch_model.bin"}),
            (std::vector<std::string>{"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}));
  // A plain model.safetensors is selected too, although is_weight_shard_name says no to it. It
  // sorts after the numbered shard because '-' comes before '.' in byte order.
  EXPECT_EQ(select_weight_shards({"model.safetensors", "model-00001-of-00001.safetensors", "sub/model.safetensors",
                                  "lora/adapter_model.safetensors"}),
            (std::vector<std::string>{"model-00001-of-00001.safetensors", "model.safetensors"}));
  EXPECT_TRUE(select_weight_shards({"model.gguf", "config.json"}).empty());
}

TEST(WeightNames, DottedPathsAndLoraSuffixes) {
  // The projection's name decides the middle part of the path: q_proj belongs to self_attn and
  // down_proj to mlp.
  EXPECT_EQ(projection_path(0, "q_proj"), "model.layers.0.self_attn.q_proj");
  EXPECT_EQ(projection_path(11, "down_proj"), "model.layers.11.mlp.down_proj");
  EXPECT_TRUE(is_lora_variable_name("model.layers.0.self_attn.q_proj.lora_A.weight"));
  EXPECT_TRUE(is_lora_variable_name("x.lora_B.weight"));
  // The suffix counts only with a dot in front of it, so a bare "lora_A.weight" with no module
  // path is not a LoRA variable.
  EXPECT_FALSE(is_lora_variable_name("lora_A.weight"));
  EXPECT_FALSE(is_lora_variable_name("model.layers.0.self_attn.q_proj.weight"));
}

TEST(FullFineTuneLimit, AcceptsTheLimitAndRefusesOneMore) {
  // The limit itself is allowed; one parameter more is refused, and the message gives both
  // numbers.
  EXPECT_NO_THROW(check_full_finetune_size(1'000'000'000));
  EXPECT_EQ(error_of([] { check_full_finetune_size(1'000'000'001); }),
            "unsupported: full fine-tune not supported for models >1000000000 params in this release "
            "(1000000001 params loaded); use LoRA training instead");
}

TEST(TrainErrors, DisplayTextsAndTheManagerConversion) {
  EXPECT_STREQ(TrainError::invalid_config("x").what(), "invalid training config: x");
  EXPECT_STREQ(TrainError::cancelled().what(), "training cancelled by progress callback");
  EXPECT_STREQ(TrainError::tensorkit("boom").what(), "tensorkit error: boom");
  EXPECT_STREQ(TrainError::adapter_merge("m").what(), "adapter merge failed: m");

  const auto dpo = TrainError::invalid_config(
      "Trainer::load_models_dpo requires a DPO trainer — call Trainer::new_dpo instead of Trainer::new");
  // The conversion drops the "invalid training config: " start of the display text and puts
  // "invalid input: training: " in its place.
  EXPECT_STREQ(into_manager_error(dpo).what(),
               "invalid input: training: Trainer::load_models_dpo requires a DPO trainer — call Trainer::new_dpo "
               "instead of Trainer::new");
  EXPECT_STREQ(into_manager_error(TrainError::unsupported("too big")).what(), "invalid input: training: too big");
  // A cancelled run is reported as a compute failure, not as invalid input.
  EXPECT_EQ(into_manager_error(TrainError::cancelled()).kind(), ServiceErrorKind::Compute);
  // A load failure is no fault of the caller's input, so it becomes an internal error and, unlike
  // the two above, keeps its full display text.
  EXPECT_STREQ(into_manager_error(TrainError::model_load("config.json download failed: 404")).what(),
               "request failed: internal: training error: model load failed: config.json download failed: 404");
}

TEST(LoraMergeErrors, DisplayTextsWrappedAsAdapterMerge) {
  // Pairs each error with its bare text. In the rank case the arguments are the module, adapter
  // 0's rank, the other adapter's index and that adapter's rank, so 8, 2, 16 reads as adapter 2
  // having rank 16.
  const std::vector<std::pair<LoraMergeError, std::string>> cases = {
      {LoraMergeError::base_tensor_missing("model.layers.0.self_attn.q_proj"),
       "base tensor missing for adapter target: model.layers.0.self_attn.q_proj"},
      {LoraMergeError::shape_mismatch("w", {4096, 16}, {16, 4096}), "shape mismatch merging w: base=[4096, 16], delta=[16, 4096]"},
      {LoraMergeError::rank_inconsistency("m", 8, 2, 16), "adapter rank inconsistency on m: adapter 0 has rank 8, adapter 2 has rank 16"},
      {LoraMergeError::unpaired_halves("m", "lora_B"), "adapter has unpaired LoRA halves for module 'm': missing lora_B"},
      {LoraMergeError::malformed_adapter("/a", "bad"), "malformed adapter at /a: bad"},
      {LoraMergeError::no_adapters(), "merge_lora_blend requires at least one adapter, got zero"},
      {LoraMergeError::tensorkit("t"), "tensorkit tensor op failed: t"},
      {LoraMergeError::safetensors("s"), "safetensors I/O failed: s"},
      {LoraMergeError::io("i"), "io error: i"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.what(), text);
    // Conversion must only put the adapter-merge prefix in front and keep the detail unchanged.
    EXPECT_EQ(std::string(error.into_train_error().what()), "adapter merge failed: " + text);
  }
}

}  // namespace
}  // namespace ploven::training
