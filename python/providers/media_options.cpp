// The speech and image options: `WhisperOptions` with `WhisperModel`, `TtsOptions`, and
// `DiffusionOptions` with `DiffusionScheduler`.

#include "python/providers/options.h"

namespace ploven::py {

/// A speech model: given as one of its accepted names (ValueError for any other text), read back as its
/// canonical name.
template <>
struct PyConv<llm::TtsModelKind> {
  // Several accepted names may lead to one kind, and only the kind is stored. The text read back
  // through `to_py` can therefore differ from the text that was set.
  static llm::TtsModelKind from_py(PyObject* value, ArgName where) {
    const std::string_view name = extract_string_view(value, where);
    if (const auto kind = llm::parse_tts_model(name)) return *kind;
    // The Python error has to be set before `throw_python_error`, which carries it out as a C++
    // exception. Nothing is returned after that call, so the function depends on it never
    // returning.
    set_error_text(PyExc_ValueError, llm::unknown_tts_model_message(name));
    throw_python_error();
  }
  static Ref to_py(llm::TtsModelKind kind) { return to_python(llm::tts_model_name(kind)); }
  static stub::Type stub_argument() { return stub::str(); }
  static stub::Type stub_value() { return stub::str(); }
};

namespace {

// The members are numbered 0 to 4 in the order of the docstring's table. The table is plain text,
// so a new size has to be added in both places.
const EnumSpec& whisper_model_spec() {
  static const EnumSpec spec{"WhisperModel",
                             "Whisper model size variant for the local whisper.cpp backend.\n\n"
                             "Larger models are more accurate but require more memory and are slower.\n\n"
                             "| Variant | Parameters | Memory |\n"
                             "|---------|------------|--------|\n"
                             "| Tiny    | 39M        | ~1GB   |\n"
                             "| Base    | 74M        | ~1GB   |\n"
                             "| Small   | 244M       | ~2GB   |\n"
                             "| Medium  | 769M       | ~5GB   |\n"
                             "| LargeV3 | 1.5B       | ~10GB  |\n\n"
                             "Example:\n```text\n >>> opts = WhisperOptions(model=WhisperModel.Base)\n```",
                             {{"Tiny", 0}, {"Base", 1}, {"Small", 2}, {"Medium", 3}, {"LargeV3", 4}},
                             true};
  return spec;
}

// Appends the bare model name, without quotes and without a None case: `model` is passed on
// directly as a value, unlike the optional model of `TtsOptions`.
void append_whisper_model(std::string& out, const llm::WhisperOptions& options) {
  out += llm::whisper_model_name(options.model);
}

// `model` differs from the other fields: None selects the default instead of being stored, and the
// field is marked `constructor_only`, without the `writable` that the `TtsOptions` model has. The
// default itself is not set here, but the docstring names it as `WhisperModel.Small`, so a change
// of the default has to reach that text too. The repr leaves out `diarize` and `cache_dir`.
const RecordClass<llm::WhisperOptions>& whisper_options_class() {
  using O = llm::WhisperOptions;
  static const RecordClass<O> c{
      .name = "WhisperOptions",
      .value_name = "value",
      .doc = "Options for the local whisper.cpp transcription backend.\n\n"
             "All fields are optional: an omitted ``model`` means ``WhisperModel.Small``, and with\n"
             "``language`` omitted whisper.cpp detects the spoken language itself.\n\n"
             "model: Whisper model size.\n"
             "device: Hardware device specifier (\"cpu\", \"cuda:0\", \"metal\"); defaults to \"cpu\".\n"
             "language: ISO 639-1 language code such as \"en\"; omitted: detected.\n"
             "diarize: Enable speaker diarization. Not supported by the whisper.cpp backend yet:\n"
             "    True makes transcription calls fail.\n"
             "cache_dir: Directory for downloaded model files; defaults to \"$PLOVEN_CACHE_DIR\" or\n"
             "    \"~/.cache/ploven/models\".\n\n"
             "Example:\n```text\n >>> opts = WhisperOptions()\n"
             " >>> opts = WhisperOptions(model=WhisperModel.Base, language=\"en\")\n"
             " >>> stt = Transcription.whispercpp(options=opts)\n```",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&O::model>("model").none_means_default("None").constructor_only(),
                 attr<&O::device>("device").optional_setting(), attr<&O::language>("language").optional_setting(),
                 attr<&O::diarize>("diarize").optional_setting(), attr<&O::cache_dir>("cache_dir").optional_setting()},
      .repr = {{"model", &append_whisper_model}, repr_of<&O::device>("device"), repr_of<&O::language>("language")},
  };
  return c;
}

void append_tts_model(std::string& out, const llm::TtsOptions& options) {
  // Both branches need the same type, because a string and `std::nullopt` have no common one;
  // hence the explicit `std::optional<std::string>`. The test on `options.model` also keeps an
  // empty optional from being dereferenced.
  const std::optional<std::string> name =
      options.model ? std::optional<std::string>(llm::tts_model_name(*options.model)) : std::nullopt;
  // Going through `append_repr` leaves the formatting of a text and of an empty value to the
  // shared helper, where `append_whisper_model` writes the name directly.
  append_repr(out, name);
}

// `model` stays first in the field list but is marked `converted_last`. Its conversion can fail on
// the content of a text as well as on its type, so this order decides which error a caller sees
// when another argument is wrong too. With `writable`, the model can also be replaced after
// construction, and an unknown name is refused with a ValueError.
const RecordClass<llm::TtsOptions>& tts_options_class() {
  using O = llm::TtsOptions;
  static const RecordClass<O> c{
      .name = "TtsOptions",
      .value_name = "value",
      .doc = "Options for the local TTS backend (`multi-tts`).\n\n"
             "Example:\n```text\n >>> opts = TtsOptions(model=\"kokoro82m\", voice=\"af_bella\")\n"
             " >>> provider = TtsProvider(options=opts)\n```",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&O::model>("model").none_means_default("None").writable().converted_last(),
                 attr<&O::voice>("voice").optional_setting(), attr<&O::language>("language").optional_setting(),
                 attr<&O::sample_rate>("sample_rate").optional_setting(),
                 attr<&O::cache_dir>("cache_dir").optional_setting()},
      .repr = {{"model", &append_tts_model}, repr_of<&O::voice>("voice")},
  };
  return c;
}

// `EulerA`, which the docstring recommends, has the value 1 and not 0. A zero value therefore
// means `Euler`, so the default cannot come from zero initialisation.
const EnumSpec& diffusion_scheduler_spec() {
  static const EnumSpec spec{"DiffusionScheduler",
                             "Noise schedulers available for the diffusion process.\n\n"
                             "Different schedulers trade off between generation speed and output quality.\n"
                             ":attr:`EulerA` is a good default for most use cases.",
                             {{"Euler", 0}, {"EulerA", 1}, {"Dpm", 2}, {"Ddim", 3}},
                             true};
  return spec;
}

// For `scheduler`, None means the default scheduler, while the fields with `optional_setting` keep
// None as an unset value. The repr shows three of the eight fields, so two records that print
// alike can still differ in steps, guidance or scheduler.
const RecordClass<llm::DiffusionOptions>& diffusion_options_class() {
  using O = llm::DiffusionOptions;
  static const RecordClass<O> c{
      .name = "DiffusionOptions",
      .value_name = "value",
      .doc = "Options for the local diffusion-engine image generation backend.\n\n"
             "Example:\n```text\n"
             " >>> opts = DiffusionOptions(model_id=\"stabilityai/stable-diffusion-2-1\", width=768, height=768)\n"
             " >>> provider = DiffusionProvider(options=opts)\n```",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&O::model_id>("model_id").optional_setting(), attr<&O::device>("device").optional_setting(),
                 attr<&O::width>("width").optional_setting(), attr<&O::height>("height").optional_setting(),
                 attr<&O::num_inference_steps>("num_inference_steps").optional_setting(),
                 attr<&O::guidance_scale>("guidance_scale").optional_setting(),
                 attr<&O::scheduler>("scheduler").none_means_default("None").writable(),
                 attr<&O::cache_dir>("cache_dir").optional_setting()},
      .repr = {repr_of<&O::model_id>("model_id"), repr_of<&O::width>("width"), repr_of<&O::height>("height")},
  };
  return c;
}

}  // namespace

// The slots stand outside the unnamed namespace, so other source files can use them, while the
// spec functions they refer to stay private to this one. Each enumeration slot takes its function
// directly; the record slots go through `record_class_spec`, whose two arguments must name the
// same options struct.
EnumSlot whisper_model_type(&whisper_model_spec);
TypeSlot whisper_options_type(&record_class_spec<llm::WhisperOptions, whisper_options_class>);
TypeSlot tts_options_type(&record_class_spec<llm::TtsOptions, tts_options_class>);
EnumSlot diffusion_scheduler_type(&diffusion_scheduler_spec);
TypeSlot diffusion_options_type(&record_class_spec<llm::DiffusionOptions, diffusion_options_class>);

}  // namespace ploven::py
