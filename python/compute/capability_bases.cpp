// The capability provider base classes: eleven classes an application subclasses to write a provider of
// one capability. Each accepts any constructor arguments in `__new__`, records a provider id, base URL,
// pricing and memory estimate in its keyword-only `__init__`, and offers one method per operation that,
// unless overridden, checks its argument and raises NotImplementedError.

#include <cstdint>
#include <optional>
#include <string>

#include "python/abstract_base.h"
#include "python/compute/compute.h"
#include "python/registry.h"
#include "python/types/classes.h"
#include "python/types/compute.h"
#include "python/types/pricing.h"

namespace ploven::py {

namespace {

using CapabilityConfig = ProviderInitValues;

using Value = CapabilityConfig;

CapabilityConfig& config_of(PyObject* self) { return *reinterpret_cast<Instance<CapabilityConfig>*>(self)->value; }

PyObject* base_new(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded([&] { return wrap(type, std::make_shared<CapabilityConfig>()).release(); },
                 static_cast<PyObject*>(nullptr));
}

int base_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&] {
        config_of(self) = provider_init_values(args, kwargs);
        return 0;
      },
      -1);
}

Ref get_provider_id(PyObject* self) { return PyConv<std::optional<std::string>>::to_py(config_of(self).provider_id); }
Ref get_base_url(PyObject* self) { return PyConv<std::optional<std::string>>::to_py(config_of(self).base_url); }
Ref get_memory(PyObject* self) {
  return PyConv<std::optional<std::uint64_t>>::to_py(config_of(self).memory_estimate_bytes);
}

// ---- operations ----

enum class ArgKind { Request, Voice, Texts, None };

struct Operation {
  const char* name;
  const char* doc;
  const char* message;
};

// The argument check of an operation: an instance of `Slot`'s class under `param`.
template <const char* Name, const char* Param_, TypeSlot& Slot, const char* Class, const char* Message>
Ref typed_operation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{Param_}};
  static constexpr Signature signature(Name, kParams);
  const auto bound = bind<1>(signature, args, nargs, kwnames);
  if (!PyObject_TypeCheck(bound[0], Slot.get())) throw_wrong_type({nullptr, Param_}, Class, bound[0]);
  throw_not_overridden(Message);
}

template <const char* Message>
Ref no_argument_operation(PyObject*) {
  throw_not_overridden(Message);
}

constexpr char kEmbed[] = "embed";
constexpr char kEmbedMessage[] = "subclass must override embed()";

Ref embed_operation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"texts"}};
  static constexpr Signature signature(kEmbed, kParams);
  const auto bound = bind<1>(signature, args, nargs, kwnames);
  (void)extract_string_list(bound[0], {nullptr, "texts"});
  throw_not_overridden(kEmbedMessage);
}

#define PLOVEN_OP_NAMES(ident, text)      \
  constexpr char k##ident[] = #text;      \
  constexpr char k##ident##Message[] = "subclass must override " #text "()";

PLOVEN_OP_NAMES(TextToSpeech, text_to_speech)
PLOVEN_OP_NAMES(GenerateMusic, generate_music)
PLOVEN_OP_NAMES(GenerateSfx, generate_sfx)
PLOVEN_OP_NAMES(GenerateImage, generate_image)
PLOVEN_OP_NAMES(UpscaleImage, upscale_image)
PLOVEN_OP_NAMES(TextToVideo, text_to_video)
PLOVEN_OP_NAMES(ImageToVideo, image_to_video)
PLOVEN_OP_NAMES(Generate3d, generate_3d)
PLOVEN_OP_NAMES(RemoveBackground, remove_background)
PLOVEN_OP_NAMES(CloneVoice, clone_voice)
PLOVEN_OP_NAMES(ListVoices, list_voices)
PLOVEN_OP_NAMES(DeleteVoice, delete_voice)
PLOVEN_OP_NAMES(Complete, complete)
PLOVEN_OP_NAMES(Stream, stream)
PLOVEN_OP_NAMES(Dimensions, dimensions)
PLOVEN_OP_NAMES(ConvertVoice, convert_voice)
#undef PLOVEN_OP_NAMES

constexpr char kRequest[] = "request";
constexpr char kVoice[] = "voice";
constexpr char kSpeechRequest[] = "SpeechRequest";
constexpr char kMusicRequest[] = "MusicRequest";
constexpr char kImageRequest[] = "ImageRequest";
constexpr char kUpscaleRequest[] = "UpscaleRequest";
constexpr char kVideoRequest[] = "VideoRequest";
constexpr char kThreeDRequest[] = "ThreeDRequest";
constexpr char kBackgroundRemovalRequest[] = "BackgroundRemovalRequest";
constexpr char kVoiceCloneRequest[] = "VoiceCloneRequest";
constexpr char kVoiceHandle[] = "VoiceHandle";
constexpr char kModelRequest[] = "ModelRequest";

template <const char* Name, TypeSlot& Slot, const char* Class, const char* Message>
PyMethodDef request_method(const char* doc) {
  return method<typed_operation<Name, kRequest, Slot, Class, Message>>(Name, doc);
}

struct BaseClass {
  const char* name;
  const char* doc;
  std::vector<PyMethodDef> methods;
  stub::Records operations;
};

ClassSpec base_spec(const BaseClass& base) {
  ClassSpec s = instance_spec<CapabilityConfig>(base.name, base.doc);
  s.flags |= Py_TPFLAGS_BASETYPE;
  s.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&base_new)});
  s.slots.push_back({Py_tp_init, reinterpret_cast<void*>(&base_init)});
  s.properties = {property<get_provider_id>("provider_id", "The provider identifier."),
                  property<get_base_url>("base_url", "The base URL, if set."),
                  property<get_memory>("memory_estimate_bytes",
                                       "Estimated memory footprint in bytes (host RAM if on CPU, GPU VRAM otherwise), "
                                       "if set.")};
  s.methods = base.methods;
  using namespace stub;
  const auto option = [](const char* name, Type type) { return Parameter{name, optional(std::move(type)), false, true, "None"}; };
  s.stub = {constructor({{"_args", any()}, {"_kwargs", any()}}),
            method("__init__", {option("provider_id", str()), option("base_url", str()),
                                option("pricing", own("ModelPricing")), option("memory_estimate_bytes", integer())},
                   none_type()),
            attr("provider_id", optional(str())), attr("base_url", optional(str())),
            attr("memory_estimate_bytes", optional(integer()))};
  s.stub.insert(s.stub.end(), base.operations.begin(), base.operations.end());
  return s;
}

stub::Record op(const char* name, const char* param, stub::Type type) {
  if (param == nullptr) return stub::method(name, {}, stub::any());
  return stub::method(name, {{param, std::move(type)}}, stub::any());
}

#define PLOVEN_DOC(sig, text) sig "\n--\n\n" text

const ClassSpec& tts_spec() {
  static const ClassSpec s = base_spec(
      {"TTSProvider",
       "TTSProvider(*_args, **_kwargs)\n--\n\nBase class for text-to-speech providers.\n\n"
       "Override `text_to_speech()` to implement a custom TTS backend.",
       {request_method<kTextToSpeech, speech_request_type, kSpeechRequest, kTextToSpeechMessage>(
           PLOVEN_DOC("text_to_speech($self, request)", "Synthesize speech from text."))},
       {op("text_to_speech", "request", stub::own("SpeechRequest"))}});
  return s;
}
const ClassSpec& music_spec() {
  static const ClassSpec s = base_spec(
      {"MusicProvider",
       "MusicProvider(*_args, **_kwargs)\n--\n\nBase class for music generation providers.\n\n"
       "Override `generate_music()` and `generate_sfx()` to implement a custom music/SFX backend.",
       {request_method<kGenerateMusic, music_request_type, kMusicRequest, kGenerateMusicMessage>(
            PLOVEN_DOC("generate_music($self, request)", "Generate music from a prompt.")),
        request_method<kGenerateSfx, music_request_type, kMusicRequest, kGenerateSfxMessage>(
            PLOVEN_DOC("generate_sfx($self, request)", "Generate a sound effect from a prompt."))},
       {op("generate_music", "request", stub::own("MusicRequest")),
        op("generate_sfx", "request", stub::own("MusicRequest"))}});
  return s;
}
BaseClass image_base(const char* name, const char* doc) {
  return {name,
          doc,
          {request_method<kGenerateImage, image_request_type, kImageRequest, kGenerateImageMessage>(
               PLOVEN_DOC("generate_image($self, request)", "Generate an image from a prompt.")),
           request_method<kUpscaleImage, upscale_request_type, kUpscaleRequest, kUpscaleImageMessage>(
               PLOVEN_DOC("upscale_image($self, request)", "Upscale an existing image."))},
          {op("generate_image", "request", stub::own("ImageRequest")),
           op("upscale_image", "request", stub::own("UpscaleRequest"))}};
}
const ClassSpec& image_spec() {
  static const ClassSpec s = base_spec(image_base(
      "ImageProvider",
      "ImageProvider(*_args, **_kwargs)\n--\n\nBase class for image generation providers.\n\n"
      "Override `generate_image()` and `upscale_image()` to implement a custom image backend."));
  return s;
}
const ClassSpec& video_spec() {
  static const ClassSpec s = base_spec(
      {"VideoProvider",
       "VideoProvider(*_args, **_kwargs)\n--\n\nBase class for video generation providers.\n\n"
       "Override `text_to_video()` and `image_to_video()` to implement a custom video backend.",
       {request_method<kTextToVideo, video_request_type, kVideoRequest, kTextToVideoMessage>(
            PLOVEN_DOC("text_to_video($self, request)", "Generate a video from a text prompt.")),
        request_method<kImageToVideo, video_request_type, kVideoRequest, kImageToVideoMessage>(
            PLOVEN_DOC("image_to_video($self, request)", "Generate a video from an image (image-to-video)."))},
       {op("text_to_video", "request", stub::own("VideoRequest")),
        op("image_to_video", "request", stub::own("VideoRequest"))}});
  return s;
}
const ClassSpec& three_d_spec() {
  static const ClassSpec s = base_spec(
      {"ThreeDProvider",
       "ThreeDProvider(*_args, **_kwargs)\n--\n\nBase class for 3D model generation providers.\n\n"
       "Override `generate_3d()` to implement a custom 3D backend.",
       {request_method<kGenerate3d, three_d_request_type, kThreeDRequest, kGenerate3dMessage>(
           PLOVEN_DOC("generate_3d($self, request)", "Generate a 3D model from a prompt or image."))},
       {op("generate_3d", "request", stub::own("ThreeDRequest"))}});
  return s;
}
const ClassSpec& background_spec() {
  static const ClassSpec s = base_spec(
      {"BackgroundRemovalProvider",
       "BackgroundRemovalProvider(*_args, **_kwargs)\n--\n\nBase class for background removal providers.\n\n"
       "Override `remove_background()` to implement a custom background-removal backend.",
       {request_method<kRemoveBackground, background_removal_request_type, kBackgroundRemovalRequest,
                       kRemoveBackgroundMessage>(
           PLOVEN_DOC("remove_background($self, request)", "Remove the background from an image."))},
       {op("remove_background", "request", stub::own("BackgroundRemovalRequest"))}});
  return s;
}
const ClassSpec& voice_spec() {
  static const ClassSpec s = base_spec(
      {"VoiceProvider",
       "VoiceProvider(*_args, **_kwargs)\n--\n\nBase class for voice cloning providers.\n\n"
       "Override `clone_voice()`, `list_voices()` and `delete_voice()` to implement a custom voice-cloning "
       "backend.",
       {request_method<kCloneVoice, voice_clone_request_type, kVoiceCloneRequest, kCloneVoiceMessage>(
            PLOVEN_DOC("clone_voice($self, request)", "Clone a voice from audio samples.")),
        noargs_method<no_argument_operation<kListVoicesMessage>>(
            kListVoices, PLOVEN_DOC("list_voices($self)", "List all available voices.")),
        method<typed_operation<kDeleteVoice, kVoice, voice_handle_type, kVoiceHandle, kDeleteVoiceMessage>>(
            kDeleteVoice, PLOVEN_DOC("delete_voice($self, voice)", "Delete a previously-cloned voice."))},
       {op("clone_voice", "request", stub::own("VoiceCloneRequest")), op("list_voices", nullptr, {}),
        op("delete_voice", "voice", stub::own("VoiceHandle"))}});
  return s;
}
const ClassSpec& llm_spec() {
  static const ClassSpec s = base_spec(
      {"LLMProvider",
       "LLMProvider(*_args, **_kwargs)\n--\n\nBase class for large-language-model providers.\n\n"
       "Override `complete()` (and optionally `stream()`) to implement a custom chat/completion backend; it "
       "mirrors the engine capability interface `LLMProvider`.",
       {request_method<kComplete, model_request_type, kModelRequest, kCompleteMessage>(
            PLOVEN_DOC("complete($self, request)", "Generate a completion for the given request.")),
        request_method<kStream, model_request_type, kModelRequest, kStreamMessage>(
            PLOVEN_DOC("stream($self, request)", "Stream a completion for the given request."))},
       {op("complete", "request", stub::own("ModelRequest")), op("stream", "request", stub::own("ModelRequest"))}});
  return s;
}
const ClassSpec& embedding_spec() {
  static const ClassSpec s = [] {
    ClassSpec spec = base_spec(
        {"EmbeddingProvider",
         "EmbeddingProvider(*_args, **_kwargs)\n--\n\nBase class for embedding providers.\n\n"
         "Override `embed()` and `dimensions()` to implement a custom embedding backend; it mirrors the engine "
         "capability interface `EmbeddingProvider`.",
         {method<embed_operation>(kEmbed, PLOVEN_DOC("embed($self, texts)",
                                                     "Embed a batch of texts, returning one vector per input.")),
          noargs_method<no_argument_operation<kDimensionsMessage>>(
              kDimensions, PLOVEN_DOC("dimensions($self)",
                                      "The dimensionality of the embedding vectors this provider emits."))},
         {op("embed", "texts", stub::sequence(stub::str())), stub::method("dimensions", {}, stub::integer())}});
    return spec;
  }();
  return s;
}
const ClassSpec& image_gen_spec() {
  static const ClassSpec s = base_spec(image_base(
      "ImageGenProvider",
      "ImageGenProvider(*_args, **_kwargs)\n--\n\nBase class for image-generation providers.\n\n"
      "Override `generate_image()` (and optionally `upscale_image()`) to implement a custom image backend; it "
      "mirrors the engine capability interface `ImageGenProvider`."));
  return s;
}
const ClassSpec& vc_spec() {
  static const ClassSpec s = base_spec(
      {"VcProvider",
       "VcProvider(*_args, **_kwargs)\n--\n\nBase class for voice-conversion providers.\n\n"
       "Override `convert_voice()` to re-voice a source utterance with a target voice; it mirrors the engine "
       "capability interface `VcProvider`.",
       {request_method<kConvertVoice, voice_clone_request_type, kVoiceCloneRequest, kConvertVoiceMessage>(
            PLOVEN_DOC("convert_voice($self, request)", "Convert a source utterance to a target voice.")),
        request_method<kCloneVoice, voice_clone_request_type, kVoiceCloneRequest, kCloneVoiceMessage>(
            PLOVEN_DOC("clone_voice($self, request)", "Clone a voice from reference audio samples."))},
       {op("convert_voice", "request", stub::own("VoiceCloneRequest")),
        op("clone_voice", "request", stub::own("VoiceCloneRequest"))}});
  return s;
}
#undef PLOVEN_DOC

TypeSlot tts_type(&tts_spec);
TypeSlot music_type(&music_spec);
TypeSlot image_type(&image_spec);
TypeSlot video_type(&video_spec);
TypeSlot three_d_type(&three_d_spec);
TypeSlot background_type(&background_spec);
TypeSlot voice_type(&voice_spec);
TypeSlot llm_type(&llm_spec);
TypeSlot embedding_type(&embedding_spec);
TypeSlot image_gen_type(&image_gen_spec);
TypeSlot vc_type(&vc_spec);

}  // namespace

void add_capability_base_entries(PyObject* module) {
  for (TypeSlot* slot : {&tts_type, &music_type, &image_type, &video_type, &three_d_type, &background_type,
                         &voice_type, &llm_type, &embedding_type, &image_gen_type, &vc_type}) {
    module_add_class(module, *slot);
  }
}

}  // namespace ploven::py
