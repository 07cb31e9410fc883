/*
 * Turns config.json text into one of three architecture records, checks the sizes and derives the
 * transformer shape. read_arch_config reads the file once, probes model_type, then hands the same
 * text to the matching parse function, which reads a record through its record_spec, resolves
 * defaults and runs check_sizes. Reader errors travel as codec::JsonError and become
 * TensorkitLlmError in read_arch_config, so other callers can word their own. ArchConfig::spec
 * comes last, and there, not while parsing, an unsupported activation is refused.
 * read_eos_token_id is a separate path that never throws.
 */
#include "local/tensorkit_llm/arch_config.h"
#include "local/tensorkit_llm/config_sizes.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/codec/record.h"
#include "platform/core/file_read.h"

namespace ploven::local::tensorkit_llm {

namespace codec = ploven::codec;

namespace {

// Names accepted as a plain string. "elu" and "leakyrelu" are absent because they take a parameter
// and are read from the object form; as bare strings they are refused as unknown variants.
constexpr std::string_view kActivations[] = {"gelu",  "gelu_new", "newgelu", "relu",        "relu2",
                                             "relu6", "silu",     "sigmoid", "hardsigmoid", "swiglu",
                                             "swish", "mish",     "hardswish", "gelu_pytorch_tanh", "gelupytorchtanh"};

// Accepts two JSON shapes: "silu" gives that name with no parameter, and {"elu": 1.0} gives the
// name "elu" with parameter 1.0. A name that passes here may still be refused by require_silu, so
// "gelu" parses but yields no TransformerSpec.
struct ReadActivation {
  void operator()(codec::JsonReader& in, Activation& out) const {
    if (in.peek() == codec::JsonReader::Next::Object) {
      in.begin_object("enum Activation");
      std::string key;
      if (!in.next_key(key)) in.fail_at_next("invalid type: map, expected map with a single key");
      if (key != "elu" && key != "leakyrelu") in.fail_at_next("unknown variant `" + key + "`");
      // Copied out now because the next_key call below reads into the same string.
      out.name = key;
      out.parameter = in.read_f64("f64");
      if (in.next_key(key)) in.fail_at_next("invalid type: map, expected map with a single key");
      in.end_object();
      return;
    }
    const std::string name = in.read_string("enum Activation");
    for (std::string_view known : kActivations) {
      if (known == name) {
        out.name = name;
        out.parameter.reset();
        return;
      }
    }
    in.fail_at_next("unknown variant `" + name + "`");
  }
  // A null leaves the optional empty, which parse_qwen2_config later turns into the default
  // activation. Otherwise the value goes into a local first, so `out` stays as it was if the inner
  // read throws.
  void operator()(codec::JsonReader& in, std::optional<Activation>& out) const {
    if (in.read_null_if_present()) {
      out.reset();
      return;
    }
    Activation value;
    (*this)(in, value);
    out = std::move(value);
  }
};

/// One id or a list of ids; `enum_name` names the shape in the refusal.
std::optional<EosTokens> read_eos(codec::JsonReader& in, std::string_view enum_name) {
  if (in.read_null_if_present()) return std::nullopt;
  const auto next = in.peek();
  if (next == codec::JsonReader::Next::Number || next == codec::JsonReader::Next::Array) {
    // Either shape is tried on the value's text, as an untagged reader would.
    const std::string_view text = in.capture_value();
    // The u32 limit makes the cast below lossless. A number such as -1, 1.5 or 4294967296 is
    // refused here, fails as a list too, and ends in the error at the bottom.
    try {
      codec::JsonReader one(text);
      const auto id = one.read_unsigned("u32", 0xFFFFFFFFU);
      one.finish();
      return EosTokens(static_cast<std::uint32_t>(id));
    } catch (const codec::JsonError&) {
    }
    // An empty list is accepted and kept as such; read_eos_token_id deals with it.
    try {
      codec::JsonReader many(text);
      std::vector<std::uint32_t> ids;
      codec::read_into(many, ids);
      many.finish();
      return EosTokens(std::move(ids));
    } catch (const codec::JsonError&) {
    }
  } else {
    in.skip_value();
  }
  throw codec::JsonError("data did not match any variant of untagged enum " + std::string(enum_name), 0, 0);
}

// Differs from ReadProbeEos only in the enum name its refusal shows.
struct ReadLlamaEos {
  void operator()(codec::JsonReader& in, std::optional<EosTokens>& out) const { out = read_eos(in, "LlamaEosToks"); }
};

struct ReadRopeType {
  void operator()(codec::JsonReader& in, std::string& out) const {
    out = in.read_string("enum Llama3RopeType");
    // Only "llama3" has an effect later: ArchConfig::spec computes frequency factors for it and
    // none for "default". Another type, such as "linear", fails the whole parse.
    if (out != "llama3" && out != "default") in.fail_at_next("unknown variant `" + out + "`, expected `llama3` or `default`");
  }
};

struct ReadProbeEos {
  void operator()(codec::JsonReader& in, std::optional<EosTokens>& out) const { out = read_eos(in, "EosTokenSpec"); }
};

// A value of config.json read by `Inner`, its refusal (a text for a number, a negative size, a fraction, a
// null) naming the key before the reader's text, which describes the value as given: a null is "null"
// there, where the plain reader says "unit value", and a long text is cut as every refusal cuts it. The
// end-of-sequence ids and rope_scaling keep their own texts, which name their shape or record.
template <class Inner = codec::ReadDefault>
struct Keyed {
  std::string_view key;
  Inner inner{};
  template <class T>
  void operator()(codec::JsonReader& in, T& out) const {
    // Looked at before `inner` runs, because `inner` may consume the null and the reader would
    // then show what follows it.
    const bool null = in.peek() == codec::JsonReader::Next::Null;
    try {
      inner(in, out);
    } catch (const codec::JsonError& e) {
      static constexpr std::string_view kUnitFound = "invalid type: unit value";
      std::string message = e.message();
      if (null && message.starts_with(kUnitFound)) message.replace(0, kUnitFound.size(), "invalid type: null");
      throw codec::JsonError(std::string(key) + ": " + message, e.line(), e.column());
    }
  }
};

// Presence follows from the member's type: a std::optional member may be missing from the file, a
// plain one must be there. Changing a record's field to or from std::optional therefore also
// changes which files are accepted.
template <class Record, class Member, class Inner = codec::ReadDefault>
constexpr auto keyed_field(std::string_view key, Member Record::*member, Inner inner = {}) {
  return codec::field(key, member, codec::is_optional_v<Member> ? codec::Presence::Optional : codec::Presence::Required,
                      Keyed<Inner>{key, inner});
}

// For fields whose presence is not what their type implies, or that need a reader of their own. A
// Presence as third argument picks this overload, the more specialised of the two.
template <class Record, class Member, class Inner = codec::ReadDefault>
constexpr auto keyed_field(std::string_view key, Member Record::*member, codec::Presence presence, Inner inner = {}) {
  return codec::field(key, member, presence, Keyed<Inner>{key, inner});
}

// The bounds of the sizes every architecture names alike: what the tensor engine and fine-tuning build
// (a zero or a huge size would reach the tensor library as an empty or impossible shape).
constexpr std::uint64_t kMaxHidden = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxIntermediate = std::uint64_t{1} << 22;
constexpr std::uint64_t kMaxVocab = std::uint64_t{1} << 24;
constexpr std::uint64_t kMaxLayers = 1024;

// Both ends of the range are allowed. `max_key` names the field the bound came from: 16 key-value
// heads with 8 attention heads gives "num_key_value_heads is 16; it must be from 1 to 8
// (num_attention_heads)".
void check_size(std::string_view key, std::uint64_t value, std::uint64_t max, std::string_view max_key = {}) {
  if (value >= 1 && value <= max) return;
  std::string bound = std::to_string(max);
  if (!max_key.empty()) bound += " (" + std::string(max_key) + ")";
  throw codec::JsonError(std::string(key) + " is " + std::to_string(value) + "; it must be from 1 to " + bound, 0, 0);
}

// One check of the sizes, for every architecture and for both the engine and fine-tuning.
template <class Config>
void check_sizes(const Config& c, std::optional<std::uint64_t> head_dim = std::nullopt) {
  // The order matters: hidden_size is checked before it bounds the head count, and the head count
  // before it bounds num_key_value_heads, so no value is measured against an unchecked bound. Once
  // all pass, the head count is at least 1, and common_transformer_spec can divide hidden_size by
  // it.
  check_size("vocab_size", c.vocab_size, kMaxVocab);
  check_size("hidden_size", c.hidden_size, kMaxHidden);
  check_size("intermediate_size", c.intermediate_size, kMaxIntermediate);
  check_size("num_hidden_layers", c.num_hidden_layers, kMaxLayers);
  check_size("num_attention_heads", c.num_attention_heads, c.hidden_size, "hidden_size");
  check_size("num_key_value_heads", c.num_key_value_heads, c.num_attention_heads, "num_attention_heads");
  if (head_dim) check_size("head_dim", *head_dim, c.hidden_size, "hidden_size");
}

std::string read_file(const std::filesystem::path& path) {
  try {
    return files::read_regular_file(path);
  } catch (const files::FileReadError& e) {
    throw TensorkitLlmError::model_load("cannot read " + path.string() + ": " + e.reason());
  }
}

}  // namespace

/// The first readings of "config.json": the architecture, and the end-of-sequence id.
struct ArchProbe {
  // Being optional, a missing model_type is no reader error: probe_model_type gives an empty text
  // and read_arch_config refuses it as unsupported.
  std::optional<std::string> model_type;
};
struct EosProbe {
  // Read on its own, so that the id can be had for every architecture: the qwen2 and mistral
  // records below do not include this key.
  std::optional<EosTokens> eos_token_id;
};

// Record descriptions, found by argument-dependent lookup.
inline const auto& record_spec(std::type_identity<ArchProbe>) {
  // Built once, at first use, and shared by later reads; the initialisation of a function-local
  // static is thread-safe. The other record_spec overloads work the same way.
  static const auto spec = codec::record<ArchProbe>("struct ArchProbe", keyed_field("model_type", &ArchProbe::model_type));
  return spec;
}
inline const auto& record_spec(std::type_identity<EosProbe>) {
  static const auto spec = codec::record<EosProbe>(
      "struct EosProbe", codec::field("eos_token_id", &EosProbe::eos_token_id, codec::Presence::Optional, ReadProbeEos{}));
  return spec;
}
inline const auto& record_spec(std::type_identity<Llama3RopeConfig>) {
  using R = Llama3RopeConfig;
  static const auto spec = codec::record<R>(
      "struct Llama3RopeConfig", keyed_field("factor", &R::factor), keyed_field("low_freq_factor", &R::low_freq_factor),
      keyed_field("high_freq_factor", &R::high_freq_factor),
      keyed_field("original_max_position_embeddings", &R::original_max_position_embeddings),
      keyed_field("rope_type", &R::rope_type, codec::Presence::Required, ReadRopeType{}));
  return spec;
}
inline const auto& record_spec(std::type_identity<LlamaConfig>) {
  using R = LlamaConfig;
  // eos_token_id and rope_scaling go through codec::field rather than keyed_field, so their
  // refusals get no key in front. rope_theta is the one plain member here that is not marked as
  // required.
  static const auto spec = codec::record<R>(
      "struct LlamaConfig", keyed_field("hidden_size", &R::hidden_size),
      keyed_field("intermediate_size", &R::intermediate_size), keyed_field("vocab_size", &R::vocab_size),
      keyed_field("num_hidden_layers", &R::num_hidden_layers), keyed_field("num_attention_heads", &R::num_attention_heads),
      keyed_field("num_key_value_heads", &R::num_key_value_heads), keyed_field("rms_norm_eps", &R::rms_norm_eps),
      keyed_field("rope_theta", &R::rope_theta, codec::Presence::Defaulted), keyed_field("bos_token_id", &R::bos_token_id),
      codec::field("eos_token_id", &R::eos_token_id, codec::Presence::Optional, ReadLlamaEos{}),
      codec::field("rope_scaling", &R::rope_scaling), keyed_field("max_position_embeddings", &R::max_position_embeddings),
      keyed_field("tie_word_embeddings", &R::tie_word_embeddings));
  return spec;
}
inline const auto& record_spec(std::type_identity<Qwen2ConfigShim>) {
  using R = Qwen2ConfigShim;
  // Unlike in the llama record, rope_theta and num_key_value_heads are required here.
  static const auto spec = codec::record<R>(
      "struct Qwen2ConfigShim", keyed_field("vocab_size", &R::vocab_size), keyed_field("hidden_size", &R::hidden_size),
      keyed_field("intermediate_size", &R::intermediate_size), keyed_field("num_hidden_layers", &R::num_hidden_layers),
      keyed_field("num_attention_heads", &R::num_attention_heads),
      keyed_field("num_key_value_heads", &R::num_key_value_heads),
      keyed_field("max_position_embeddings", &R::max_position_embeddings), keyed_field("sliding_window", &R::sliding_window),
      keyed_field("max_window_layers", &R::max_window_layers), keyed_field("tie_word_embeddings", &R::tie_word_embeddings),
      keyed_field("rope_theta", &R::rope_theta), keyed_field("rms_norm_eps", &R::rms_norm_eps),
      keyed_field("use_sliding_window", &R::use_sliding_window),
      keyed_field("hidden_act", &R::hidden_act, codec::Presence::Optional, ReadActivation{}));
  return spec;
}
inline const auto& record_spec(std::type_identity<MistralConfig>) {
  using R = MistralConfig;
  static const auto spec = codec::record<R>(
      "struct MistralConfig", keyed_field("vocab_size", &R::vocab_size), keyed_field("hidden_size", &R::hidden_size),
      keyed_field("intermediate_size", &R::intermediate_size), keyed_field("num_hidden_layers", &R::num_hidden_layers),
      keyed_field("num_attention_heads", &R::num_attention_heads, codec::Presence::Defaulted),
      keyed_field("head_dim", &R::head_dim), keyed_field("num_key_value_heads", &R::num_key_value_heads),
      keyed_field("hidden_act", &R::hidden_act, codec::Presence::Defaulted, ReadActivation{}),
      keyed_field("max_position_embeddings", &R::max_position_embeddings), keyed_field("rms_norm_eps", &R::rms_norm_eps),
      keyed_field("rope_theta", &R::rope_theta), keyed_field("sliding_window", &R::sliding_window),
      keyed_field("use_flash_attn", &R::use_flash_attn, codec::Presence::Defaulted));
  return spec;
}

std::string_view arch_name(ArchTag tag) noexcept {
  switch (tag) {
    case ArchTag::Llama: return "Llama";
    case ArchTag::Qwen2: return "Qwen2";
    case ArchTag::Mistral: return "Mistral";
  }
  return "?";
}

std::uint64_t ArchConfig::max_position_embeddings() const noexcept {
  return std::visit([](const auto& c) { return c.max_position_embeddings; }, config_);
}

namespace {

// "swish" is another name for SiLU, so both pass. Activation starts out as "silu", so a qwen2
// config with no hidden_act passes too.
void require_silu(const Activation& act) {
  if (act.name != "silu" && act.name != "swish") {
    throw TensorkitLlmError::unsupported("hidden_act '" + act.name + "' is not supported (wired: silu)");
  }
}

}  // namespace

TransformerSpec ArchConfig::spec() const {
  if (const auto* c = std::get_if<LlamaModelConfig>(&config_)) {
    TransformerSpec s = common_transformer_spec(*c);
    s.tie_word_embeddings = c->tie_word_embeddings;
    // Uses head_dim and rope_theta from `s`, so it must follow common_transformer_spec. With no
    // rope_scaling, or with type "default", rope_freq_factors stays as TransformerSpec initialises
    // it.
    if (c->rope_scaling && c->rope_scaling->rope_type == "llama3") {
      const auto& r = *c->rope_scaling;
      s.rope_freq_factors = llama3_freq_factors(s.head_dim, s.rope_theta, r.factor, r.low_freq_factor,
                                                r.high_freq_factor, r.original_max_position_embeddings);
    }
    return s;
  }
  if (const auto* q = std::get_if<Qwen2Config>(&config_)) {
    require_silu(q->hidden_act);
    TransformerSpec s = common_transformer_spec(*q);
    s.tie_word_embeddings = q->tie_word_embeddings;
    // The window is copied only when switched on. parse_qwen2_config fills sliding_window and
    // max_window_layers even when the file has neither, so those numbers alone do not mean that a
    // window is wanted.
    if (q->use_sliding_window) {
      s.sliding_window = q->sliding_window;
      s.window_from_layer = q->max_window_layers;
    }
    return s;
  }
  const auto& m = std::get<MistralConfig>(config_);
  require_silu(m.hidden_act);
  TransformerSpec s = common_transformer_spec(m);
  // Replaces the quotient from common_transformer_spec: a hidden_size of 5120 with 32 heads gives
  // 160, but a head_dim of 128 in the file wins.
  if (m.head_dim) s.head_dim = *m.head_dim;
  s.sliding_window = m.sliding_window;
  return s;
}

std::string probe_model_type(std::string_view text) {
  return codec::read_json_text<ArchProbe>(text).model_type.value_or("");
}

LlamaModelConfig parse_llama_config(std::string_view text) {
  const auto c = codec::read_json_text<LlamaConfig>(text);
  LlamaModelConfig m;
  copy_config_sizes(c, m);
  // Without the key, each attention head gets a key-value head of its own: 32 heads give 32.
  m.num_key_value_heads = c.num_key_value_heads.value_or(c.num_attention_heads);
  m.bos_token_id = c.bos_token_id;
  m.eos_token_id = c.eos_token_id;
  m.rope_scaling = c.rope_scaling;
  m.tie_word_embeddings = c.tie_word_embeddings.value_or(false);
  check_sizes(m);
  return m;
}

Qwen2Config parse_qwen2_config(std::string_view text) {
  const auto c = codec::read_json_text<Qwen2ConfigShim>(text);
  Qwen2Config q;
  copy_config_sizes(c, q);
  q.num_key_value_heads = c.num_key_value_heads;
  // With no window given, it spans all max_position_embeddings; likewise max_window_layers falls
  // back on the layer count.
  q.sliding_window = c.sliding_window.value_or(c.max_position_embeddings);
  q.max_window_layers = c.max_window_layers.value_or(c.num_hidden_layers);
  q.tie_word_embeddings = c.tie_word_embeddings.value_or(false);
  q.use_sliding_window = c.use_sliding_window.value_or(false);
  q.hidden_act = c.hidden_act.value_or(Activation{});
  check_sizes(q);
  return q;
}

MistralConfig parse_mistral_config(std::string_view text) {
  MistralConfig m = codec::read_json_text<MistralConfig>(text);
  // The flag ends up false whatever the file says.
  m.use_flash_attn = false;
  check_sizes(m, m.head_dim);
  return m;
}

ArchConfig read_arch_config(const std::filesystem::path& path) {
  const std::string text = read_file(path);
  std::string model_type;
  try {
    // The probe comes first because the required keys differ between the architectures, so the
    // right record must be known before the full read.
    model_type = probe_model_type(text);
  } catch (const codec::JsonError& e) {
    throw TensorkitLlmError::model_load(std::string("config.json arch probe failed: ") + e.what());
  }
  if (model_type == "llama") {
    // Size refusals from check_sizes are JsonErrors as well, so they get the same prefix as a
    // reader's error.
    try {
      return ArchConfig(parse_llama_config(text));
    } catch (const codec::JsonError& e) {
      throw TensorkitLlmError::model_load(std::string("LlamaConfig parse failed: ") + e.what());
    }
  }
  if (model_type == "qwen2") {
    try {
      return ArchConfig(parse_qwen2_config(text));
    } catch (const codec::JsonError& e) {
      throw TensorkitLlmError::model_load(std::string("qwen2 Config parse failed: ") + e.what());
    }
  }
  if (model_type == "mistral") {
    try {
      return ArchConfig(parse_mistral_config(text));
    } catch (const codec::JsonError& e) {
      throw TensorkitLlmError::model_load(std::string("mistral Config parse failed: ") + e.what());
    }
  }
  // A config without model_type also ends here, with an empty name in the message.
  throw TensorkitLlmError::unsupported("tensorkit safetensors path: model_type '" + model_type +
                                       "' not supported (wired: llama, qwen2, mistral)");
}

// Reports no reason for a failure. load_safetensors passes the result to end_token, which then
// looks for a known end token in the tokenizer.
std::optional<std::uint32_t> read_eos_token_id(const std::filesystem::path& path) noexcept {
  try {
    const std::string text = read_file(path);
    const auto probe = codec::read_json_text<EosProbe>(text);
    if (!probe.eos_token_id) return std::nullopt;
    if (const auto* one = std::get_if<std::uint32_t>(&*probe.eos_token_id)) return *one;
    const auto& list = std::get<std::vector<std::uint32_t>>(*probe.eos_token_id);
    // Calling front() on an empty vector is undefined, so an empty list counts as no id.
    if (list.empty()) return std::nullopt;
    return list.front();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace ploven::local::tensorkit_llm
