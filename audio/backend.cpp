/*
 * Maps audio enums and JSON options to the forms the interfaces use, and supplies the behaviour a
 * backend gets when it overrides nothing. The model name tables serve both directions: the
 * printing functions index them by enum value, and the option reader searches the serialised names
 * to get the value back. Options are read through small field helpers that treat a missing key and
 * null alike and report a wrong type through one throwing helper. The speech defaults refuse from
 * inside a coroutine, so the caller meets the error through the task.
 */
#include "audio/backend.h"

#include <array>
#include <cmath>
#include <limits>

namespace ploven::audio {

namespace {

std::string not_supported(std::string_view operation, std::string_view id) {
  return std::string(operation) + " not supported by backend `" + std::string(id) + "`";
}

}  // namespace

AudioError tts_lifecycle_error(const AudioError& error) {
  using Kind = AudioError::Kind;
  if (!error.is_tts()) return error;
  switch (error.kind()) {
    case Kind::InvalidOptions:
      return AudioError::invalid_input(error.detail());
    case Kind::Unavailable:
    case Kind::Unsupported:
      return AudioError::capability_not_supported(error.detail());
    default:
      // The whole text is kept here because the Backend kind no longer tells which speech failure
      // it was.
      return AudioError::backend(error.what());
  }
}

std::string_view audio_format_text(AudioFormat format) {
  // Indexed by enumerator value, so the order must follow AudioFormat: Opus is 3 and gives "opus".
  // There is no bounds check, so a new format needs an entry here and in kNames.
  static constexpr std::array<std::string_view, 5> kTexts = {"wav", "mp3", "flac", "opus", "pcm"};
  return kTexts[static_cast<std::size_t>(format)];
}

std::string_view audio_format_name(AudioFormat format) {
  static constexpr std::array<std::string_view, 5> kNames = {"Wav", "Mp3", "Flac", "Opus", "Pcm"};
  return kNames[static_cast<std::size_t>(format)];
}

namespace {
// Entry i belongs to the TtsModelKind whose value is i, here and in kTextForms. model_kind casts a
// found index straight to the enum, so reordering the enum without the tables would silently
// select another model.
constexpr std::array<std::string_view, 3> kSerialNames = {"kokoro82m", "vibe_voice", "qwen3_tts"};
constexpr std::array<std::string_view, 3> kTextForms = {"kokoro", "vibevoice", "qwen3_tts"};

std::string type_name(const codec::Json& value) {
  if (value.is_bool()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "sequence";
  if (value.is_object()) return "map";
  return "null";
}

// Being noreturn lets the field readers end in this call without a return value. A string under
// `speed` gives "invalid type for `speed`: string, expected a number".
[[noreturn]] void refuse(std::string_view key, std::string_view expected, const codec::Json& got) {
  throw AudioError::marshal("invalid type for `" + std::string(key) + "`: " + type_name(got) + ", expected " +
                            std::string(expected));
}

TtsModelKind model_kind(const codec::Json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.as_string();
  } else if (value.is_object() && value.as_object().size() == 1) {
    // Only the key counts in the object form: {"vibe_voice": null} selects the same model as
    // "vibe_voice". An empty object or one with two keys is refused as a wrong type.
    name = value.as_object().begin()->first;
  } else {
    refuse("model", "a model name", value);
  }
  for (std::size_t i = 0; i < kSerialNames.size(); ++i) {
    if (name == kSerialNames[i]) return static_cast<TtsModelKind>(i);
  }
  throw AudioError::marshal("unknown variant `" + name + "`, expected one of `kokoro82m`, `vibe_voice`, `qwen3_tts`");
}

std::optional<std::string> text_field(const codec::JsonObject& object, std::string_view key) {
  const codec::Json* value = object.find(key);
  // An empty string is a present value and is returned as such; only a missing key or null gives
  // nullopt.
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) refuse(key, "a string", *value);
  return value->as_string();
}

std::optional<std::uint32_t> u32_field(const codec::JsonObject& object, std::string_view key) {
  const codec::Json* value = object.find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  // The range is tested before the cast, which would otherwise wrap: 4294967295 is accepted, while
  // 4294967296 would become 0 and is refused instead.
  if (value->is_u64() && value->as_u64() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(value->as_u64());
  }
  if (value->is_i64() && value->as_i64() >= 0 && value->as_i64() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(value->as_i64());
  }
  refuse(key, "an unsigned 32-bit integer", *value);
}

std::optional<float> f32_field(const codec::JsonObject& object, std::string_view key) {
  const codec::Json* value = object.find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_f64()) return static_cast<float>(value->as_f64());
  if (value->is_u64()) return static_cast<float>(value->as_u64());
  if (value->is_i64()) return static_cast<float>(value->as_i64());
  refuse(key, "a number", *value);
}
}  // namespace

std::string_view tts_model_serial_name(TtsModelKind kind) { return kSerialNames[static_cast<std::size_t>(kind)]; }
std::string_view tts_model_text(TtsModelKind kind) { return kTextForms[static_cast<std::size_t>(kind)]; }

TtsOptions tts_options_from_json(const codec::Json& value) {
  if (!value.is_object()) refuse("options", "a map", value);
  const codec::JsonObject& object = value.as_object();
  TtsOptions options;
  // The model may be a string or an object, so it can't go through text_field; the null test keeps
  // null meaning absent, as for the other fields.
  if (const codec::Json* model = object.find("model"); model != nullptr && !model->is_null()) {
    options.model = model_kind(*model);
  }
  options.model_id = text_field(object, "model_id");
  options.voice = text_field(object, "voice");
  options.language = text_field(object, "language");
  options.sample_rate = u32_field(object, "sample_rate");
  options.speed = f32_field(object, "speed");
  options.response_format = text_field(object, "response_format");
  if (auto dir = text_field(object, "cache_dir")) options.cache_dir = std::filesystem::path(*dir);
  options.speaker_id = u32_field(object, "speaker_id");
  return options;
}

rt::Task<void> AudioBackend::load() { co_return; }
rt::Task<void> AudioBackend::unload() { co_return; }
// A backend that overrides load alone still reports true here before its load has run.
rt::Task<bool> AudioBackend::is_loaded() { co_return true; }

rt::Task<std::vector<TtsVoice>> TtsBackend::list_voices() {
  throw AudioError::tts_unsupported(not_supported("list_voices", id()));
  // Never reached, but a co_return makes the function a coroutine. Without it the throw would
  // leave the call itself instead of being delivered by the task.
  co_return {};
}

rt::Task<TtsVoice> TtsBackend::clone_voice(VoiceCloneSpec) {
  throw AudioError::tts_unsupported(not_supported("clone_voice", id()));
  co_return {};
}

rt::Task<TtsVoice> TtsBackend::design_voice(VoiceDesignSpec) {
  throw AudioError::tts_unsupported(not_supported("design_voice", id()));
  co_return {};
}

rt::Task<void> TtsBackend::delete_voice(TtsVoice) {
  throw AudioError::tts_unsupported(not_supported("delete_voice", id()));
  co_return;
}

rt::Task<StreamPtr<AudioChunk>> TtsBackend::synthesize_stream(std::string, std::string, TtsOptions) {
  throw AudioError::tts_unsupported("streaming synthesis");
  co_return nullptr;
}

}  // namespace ploven::audio
