// Test hooks of the music models: MusicGen and AudioGen models that fetch from a local hub stand-in
// and build a tiny checkpoint's shapes.

#include <string>

#include "audio/music/musicgen.h"
#include "audio/music/stable_audio_tiny.h"
#include "platform/codec/json.h"
#include "python/audio/music.h"
#include "python/bind/class.h"
#include "python/bind/fastcall_args.h"
#include "python/testing/hooks.h"
#include "python/types/record.h"

namespace ploven::py {

namespace {

// Leaves `out` alone when the key is absent, so callers pass a field that already holds its
// default. Numbers come through a double: integers are exact up to 2^53, and a fraction is cut
// off, 2.7 becoming 2.
void read_int(const codec::JsonObject& object, const char* key, std::int64_t& out) {
  if (const codec::Json* value = object.find(key)) out = static_cast<std::int64_t>(value->number_as_f64());
}

/// The shapes of a checkpoint from the JSON the fixture script writes; keys it leaves out keep their
/// published values.
audio::music::MusicGenModelConfig config_from_json(const std::string& text, audio::music::MusicGenModelConfig c) {
  // `c` arrives by value, filled with a preset. The JSON is laid over that copy section by
  // section, and a missing section leaves all its fields as they were.
  const codec::Json json = codec::parse_json(text);
  if (const codec::Json* t = json.as_object().find("text_encoder")) {
    read_int(t->as_object(), "vocab_size", c.text_encoder.vocab_size);
    read_int(t->as_object(), "d_model", c.text_encoder.d_model);
    read_int(t->as_object(), "d_kv", c.text_encoder.d_kv);
    read_int(t->as_object(), "d_ff", c.text_encoder.d_ff);
    read_int(t->as_object(), "num_layers", c.text_encoder.num_layers);
    read_int(t->as_object(), "num_heads", c.text_encoder.num_heads);
    read_int(t->as_object(), "relative_attention_num_buckets", c.text_encoder.relative_attention_num_buckets);
    read_int(t->as_object(), "relative_attention_max_distance", c.text_encoder.relative_attention_max_distance);
  }
  if (const codec::Json* e = json.as_object().find("audio_encoder")) {
    if (const codec::Json* ratios = e->as_object().find("upsampling_ratios")) {
      // A list replaces the preset's instead of extending it, so it is emptied first: [4, 2]
      // leaves exactly two ratios. Without the key the preset's list stays.
      c.audio_encoder.upsampling_ratios.clear();
      for (const codec::Json& r : ratios->as_array()) c.audio_encoder.upsampling_ratios.push_back(static_cast<std::int64_t>(r.number_as_f64()));
    }
    read_int(e->as_object(), "hidden_size", c.audio_encoder.hidden_size);
    read_int(e->as_object(), "num_filters", c.audio_encoder.num_filters);
    read_int(e->as_object(), "codebook_size", c.audio_encoder.codebook_size);
    read_int(e->as_object(), "codebook_dim", c.audio_encoder.codebook_dim);
  }
  if (const codec::Json* d = json.as_object().find("decoder")) {
    read_int(d->as_object(), "hidden_size", c.decoder.hidden_size);
    read_int(d->as_object(), "num_hidden_layers", c.decoder.num_hidden_layers);
    read_int(d->as_object(), "num_attention_heads", c.decoder.num_attention_heads);
    read_int(d->as_object(), "ffn_dim", c.decoder.ffn_dim);
    read_int(d->as_object(), "vocab_size", c.decoder.vocab_size);
    read_int(d->as_object(), "max_position_embeddings", c.decoder.max_position_embeddings);
    // The field is a 32-bit unsigned integer, but read_int writes through an std::int64_t
    // reference, so the value takes a detour through a local. Starting from the current id lets an
    // absent key write the same id back.
    std::int64_t pad = c.decoder.pad_token_id;
    read_int(d->as_object(), "pad_token_id", pad);
    c.decoder.pad_token_id = static_cast<std::uint32_t>(pad);
  }
  return c;
}

// token_music_model(kind, endpoint, cache_dir, config=None, variant="small", repo_id=None,
// revision=None, max_duration_seconds=30.0): a MusicModel over MusicGen ("musicgen") or AudioGen
// ("audiogen") fetching from `endpoint`, its shapes from the `config` JSON.
constexpr Param kParams[] = {{"kind"},
                             {"endpoint"},
                             {"cache_dir"},
                             {"config", false},
                             {"variant", false},
                             {"repo_id", false},
                             {"revision", false},
                             {"max_duration_seconds", false}};
// The first three parameters are required. The other five may be left out and then reach the
// function as null pointers.
constexpr Signature kSignature("token_music_model", kParams);

// Fills a TokenModelSource from the arguments, lets the kind choose the preset and the backend,
// and wraps the backend as a music model. The source is moved into the backend, so every field has
// to be set before that.
Ref token_music_model(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<8>(kSignature, args, nargs, kwnames);
  const std::string kind = extract_string(bound[0], {nullptr, "kind"});
  audio::TokenModelSource source;
  source.hub_endpoint = extract_string(bound[1], {nullptr, "endpoint"});
  source.cache_dir = extract_string(bound[2], {nullptr, "cache_dir"});
  // The optional converter is also given the null of an absent argument, so no check is needed
  // here.
  const auto config = PyConv<std::optional<std::string>>::from_py(bound[3], {nullptr, "config"});
  // An empty result becomes "small", which then selects the preset and appears in the model's id.
  const std::string variant = PyConv<std::optional<std::string>>::from_py(bound[4], {nullptr, "variant"}).value_or("small");
  // Assigned only when a value was given; otherwise the source keeps its own initial repository,
  // and likewise its revision below.
  if (auto repo = PyConv<std::optional<std::string>>::from_py(bound[5], {nullptr, "repo_id"})) source.repo_id = *repo;
  if (auto revision = PyConv<std::optional<std::string>>::from_py(bound[6], {nullptr, "revision"})) source.revision = *revision;
  // The converter here is for a plain float, not an optional, so absence must be tested first.
  // When the argument is absent the source's own default applies.
  if (bound[7] != nullptr) source.max_duration_seconds = PyConv<float>::from_py(bound[7], {nullptr, "max_duration_seconds"});
  if (kind == "musicgen") {
    // Without a JSON config source.config is not set at all, not even to the preset. The variant
    // picks the base values that the JSON then overrides.
    if (config) source.config = config_from_json(*config, audio::music::MusicGenModelConfig::musicgen(variant));
    // The id joins the prefix and the variant, so the default gives "musicgen-small".
    return music_model_over("musicgen-" + variant, audio::MusicGenBackend::create(variant, std::move(source)), 32000);
  }
  // Every kind other than "musicgen" comes here. The variant plays no part: this preset takes
  // none, and the id is made from the repository.
  if (config) source.config = config_from_json(*config, audio::music::MusicGenModelConfig::audiogen());
  // Filled in before the id is built, so the id names the repository really used.
  if (source.repo_id.empty()) source.repo_id = "facebook/audiogen-medium";
  // Needs its own statement: the next line moves `source` away, and the evaluation order of
  // function arguments is unspecified, so building the id inside that call could read a string
  // already moved from.
  std::string id = "audiogen:" + source.repo_id;
  return music_model_over(std::move(id), audio::AudioGenBackend::create(std::move(source)), 16000);
}

// tiny_stable_audio(checkpoint, tokenizer_path, variant="small", dtype="f32"): the awaitable of
// MusicModel.stable_audio loading the local `checkpoint` with the shapes of the tiny fixture.
constexpr Param kStableParams[] = {{"checkpoint"}, {"tokenizer_path"}, {"variant", false}, {"dtype", false}};
constexpr Signature kStableSignature("tiny_stable_audio", kStableParams);

// Only the checkpoint is converted here. The other three are passed on as bound objects, null when
// absent, in the order variant, tokenizer path, dtype, which differs from the Python signature.
Ref tiny_stable_audio(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<4>(kStableSignature, args, nargs, kwnames);
  const std::string checkpoint = extract_string(bound[0], {nullptr, "checkpoint"});
  // The architecture is fixed to the tiny one, so the checkpoint's tensors must have those shapes.
  return stable_audio_model_from(bound[2], bound[1], bound[3], checkpoint, audio::stable_audio::tiny_architecture());
}

}  // namespace

// Returned without a null entry at the end, since the vector's size marks where the table stops.
std::vector<PyMethodDef> music_testing_functions() {
  return {method<tiny_stable_audio>("tiny_stable_audio",
                                    "tiny_stable_audio(checkpoint, tokenizer_path, variant=\"small\", dtype=\"f32\")\n--\n\n"
                                    "MusicModel.stable_audio over a local checkpoint with the tiny fixture's shapes."),
          method<token_music_model>(
      "token_music_model",
      "token_music_model(kind, endpoint, cache_dir, config=None, variant=\"small\", repo_id=None, revision=None, "
      "max_duration_seconds=30.0)\n--\n\n"
      "A MusicModel over MusicGen or AudioGen that fetches from a local hub, with the shapes of `config`.")};
}

}  // namespace ploven::py
