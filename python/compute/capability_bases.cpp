// The capability provider base classes: eleven classes an application subclasses to write a provider of
// one capability. Each accepts any constructor arguments in `__new__`, records a provider id, base URL,
// pricing and memory estimate in its keyword-only `__init__`, and offers one method per operation that,
// unless overridden, checks its argument and raises NotImplementedError.

#include <cstdint>
#include <optional>
#include <string>

#include "python/abstract_base.h"
#include "python/add_classes.h"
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

// The argument check of an operation: an instance of `Slot`'s class under `param`.
template <const char* Name, const char* Param_, TypeSlot& Slot, const char* Class, const char* Message>
Ref typed_operation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{Param_}};
  static constexpr Signature signature(Name, kParams);
  const auto bound = bind<1>(signature, args, nargs, kwnames);
  if (!PyObject_TypeCheck(bound[0], Slot.get())) throw_wrong_type({nullptr, Param_}, Class, bound[0]);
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

// One operation of a base class: its method entry and its stub record.
struct Operation {
  PyMethodDef method;
  stub::Record record;
};

// An operation whose one argument `Param_` must be an instance of `Slot`'s class `Class`.
template <const char* Name, TypeSlot& Slot, const char* Class, const char* Message, const char* Param_ = kRequest>
Operation typed_op(const char* doc) {
  return {method<typed_operation<Name, Param_, Slot, Class, Message>>(Name, doc),
          stub::method(Name, {{Param_, stub::own(Class)}}, stub::any())};
}

// An operation without arguments.
template <const char* Name, const char* Message>
Operation no_argument_op(const char* doc, stub::Type result = stub::any()) {
  return {noargs_method<refuse_without_arguments<Message>>(Name, doc), stub::method(Name, {}, std::move(result))};
}

struct BaseClass {
  const char* name;
  const char* doc;
  std::vector<Operation> operations;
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
  using namespace stub;
  const auto option = [](const char* name, Type type) { return Parameter{name, optional(std::move(type)), false, true, "None"}; };
  s.stub = {constructor({{"_args", any()}, {"_kwargs", any()}}),
            method("__init__", {option("provider_id", str()), option("base_url", str()),
                                option("pricing", own("ModelPricing")), option("memory_estimate_bytes", integer())},
                   none_type()),
            attr("provider_id", optional(str())), attr("base_url", optional(str())),
            attr("memory_estimate_bytes", optional(integer()))};
  for (const Operation& operation : base.operations) {
    s.methods.push_back(operation.method);
    s.stub.push_back(operation.record);
  }
  return s;
}

// The spec of the base class that `Make` describes, made once.
template <BaseClass (*Make)()>
const ClassSpec& spec_of() {
  static const ClassSpec s = base_spec(Make());
  return s;
}

#define PLOVEN_DOC(sig, text) sig "\n--\n\n" text

BaseClass tts_base() {
  return {"TTSProvider",
          "TTSProvider(*_args, **_kwargs)\n--\n\nBase class for text-to-speech providers.\n\n"
          "Override `text_to_speech()` to implement a custom TTS backend.",
          {typed_op<kTextToSpeech, speech_request_type, kSpeechRequest, kTextToSpeechMessage>(
              PLOVEN_DOC("text_to_speech($self, request)", "Synthesize speech from text."))}};
}
BaseClass music_base() {
  return {"MusicProvider",
          "MusicProvider(*_args, **_kwargs)\n--\n\nBase class for music generation providers.\n\n"
          "Override `generate_music()` and `generate_sfx()` to implement a custom music/SFX backend.",
          {typed_op<kGenerateMusic, music_request_type, kMusicRequest, kGenerateMusicMessage>(
               PLOVEN_DOC("generate_music($self, request)", "Generate music from a prompt.")),
           typed_op<kGenerateSfx, music_request_type, kMusicRequest, kGenerateSfxMessage>(
               PLOVEN_DOC("generate_sfx($self, request)", "Generate a sound effect from a prompt."))}};
}
std::vector<Operation> image_operations() {
  return {typed_op<kGenerateImage, image_request_type, kImageRequest, kGenerateImageMessage>(
              PLOVEN_DOC("generate_image($self, request)", "Generate an image from a prompt.")),
          typed_op<kUpscaleImage, upscale_request_type, kUpscaleRequest, kUpscaleImageMessage>(
              PLOVEN_DOC("upscale_image($self, request)", "Upscale an existing image."))};
}
BaseClass image_base() {
  return {"ImageProvider",
          "ImageProvider(*_args, **_kwargs)\n--\n\nBase class for image generation providers.\n\n"
          "Override `generate_image()` and `upscale_image()` to implement a custom image backend.",
          image_operations()};
}
BaseClass video_base() {
  return {"VideoProvider",
          "VideoProvider(*_args, **_kwargs)\n--\n\nBase class for video generation providers.\n\n"
          "Override `text_to_video()` and `image_to_video()` to implement a custom video backend.",
          {typed_op<kTextToVideo, video_request_type, kVideoRequest, kTextToVideoMessage>(
               PLOVEN_DOC("text_to_video($self, request)", "Generate a video from a text prompt.")),
           typed_op<kImageToVideo, video_request_type, kVideoRequest, kImageToVideoMessage>(
               PLOVEN_DOC("image_to_video($self, request)", "Generate a video from an image (image-to-video)."))}};
}
BaseClass three_d_base() {
  return {"ThreeDProvider",
          "ThreeDProvider(*_args, **_kwargs)\n--\n\nBase class for 3D model generation providers.\n\n"
          "Override `generate_3d()` to implement a custom 3D backend.",
          {typed_op<kGenerate3d, three_d_request_type, kThreeDRequest, kGenerate3dMessage>(
              PLOVEN_DOC("generate_3d($self, request)", "Generate a 3D model from a prompt or image."))}};
}
BaseClass background_base() {
  return {"BackgroundRemovalProvider",
          "BackgroundRemovalProvider(*_args, **_kwargs)\n--\n\nBase class for background removal providers.\n\n"
          "Override `remove_background()` to implement a custom background-removal backend.",
          {typed_op<kRemoveBackground, background_removal_request_type, kBackgroundRemovalRequest,
                    kRemoveBackgroundMessage>(
              PLOVEN_DOC("remove_background($self, request)", "Remove the background from an image."))}};
}
BaseClass voice_base() {
  return {"VoiceProvider",
          "VoiceProvider(*_args, **_kwargs)\n--\n\nBase class for voice cloning providers.\n\n"
          "Override `clone_voice()`, `list_voices()` and `delete_voice()` to implement a custom voice-cloning "
          "backend.",
          {typed_op<kCloneVoice, voice_clone_request_type, kVoiceCloneRequest, kCloneVoiceMessage>(
               PLOVEN_DOC("clone_voice($self, request)", "Clone a voice from audio samples.")),
           no_argument_op<kListVoices, kListVoicesMessage>(PLOVEN_DOC("list_voices($self)", "List all available voices.")),
           typed_op<kDeleteVoice, voice_handle_type, kVoiceHandle, kDeleteVoiceMessage, kVoice>(
               PLOVEN_DOC("delete_voice($self, voice)", "Delete a previously-cloned voice."))}};
}
BaseClass llm_base() {
  return {"LLMProvider",
          "LLMProvider(*_args, **_kwargs)\n--\n\nBase class for large-language-model providers.\n\n"
          "Override `complete()` (and optionally `stream()`) to implement a custom chat/completion backend; it "
          "mirrors the engine capability interface `LLMProvider`.",
          {typed_op<kComplete, model_request_type, kModelRequest, kCompleteMessage>(
               PLOVEN_DOC("complete($self, request)", "Generate a completion for the given request.")),
           typed_op<kStream, model_request_type, kModelRequest, kStreamMessage>(
               PLOVEN_DOC("stream($self, request)", "Stream a completion for the given request."))}};
}
BaseClass embedding_base() {
  return {"EmbeddingProvider",
          "EmbeddingProvider(*_args, **_kwargs)\n--\n\nBase class for embedding providers.\n\n"
          "Override `embed()` and `dimensions()` to implement a custom embedding backend; it mirrors the engine "
          "capability interface `EmbeddingProvider`.",
          {{method<embed_operation>(
                kEmbed, PLOVEN_DOC("embed($self, texts)", "Embed a batch of texts, returning one vector per input.")),
            stub::method(kEmbed, {{"texts", stub::sequence(stub::str())}}, stub::any())},
           no_argument_op<kDimensions, kDimensionsMessage>(
               PLOVEN_DOC("dimensions($self)", "The dimensionality of the embedding vectors this provider emits."),
               stub::integer())}};
}
BaseClass image_gen_base() {
  return {"ImageGenProvider",
          "ImageGenProvider(*_args, **_kwargs)\n--\n\nBase class for image-generation providers.\n\n"
          "Override `generate_image()` (and optionally `upscale_image()`) to implement a custom image backend; it "
          "mirrors the engine capability interface `ImageGenProvider`.",
          image_operations()};
}
BaseClass vc_base() {
  return {"VcProvider",
          "VcProvider(*_args, **_kwargs)\n--\n\nBase class for voice-conversion providers.\n\n"
          "Override `convert_voice()` to re-voice a source utterance with a target voice; it mirrors the engine "
          "capability interface `VcProvider`.",
          {typed_op<kConvertVoice, voice_clone_request_type, kVoiceCloneRequest, kConvertVoiceMessage>(
               PLOVEN_DOC("convert_voice($self, request)", "Convert a source utterance to a target voice.")),
           typed_op<kCloneVoice, voice_clone_request_type, kVoiceCloneRequest, kCloneVoiceMessage>(
               PLOVEN_DOC("clone_voice($self, request)", "Clone a voice from reference audio samples."))}};
}
#undef PLOVEN_DOC

TypeSlot tts_type(&spec_of<tts_base>);
TypeSlot music_type(&spec_of<music_base>);
TypeSlot image_type(&spec_of<image_base>);
TypeSlot video_type(&spec_of<video_base>);
TypeSlot three_d_type(&spec_of<three_d_base>);
TypeSlot background_type(&spec_of<background_base>);
TypeSlot voice_type(&spec_of<voice_base>);
TypeSlot llm_type(&spec_of<llm_base>);
TypeSlot embedding_type(&spec_of<embedding_base>);
TypeSlot image_gen_type(&spec_of<image_gen_base>);
TypeSlot vc_type(&spec_of<vc_base>);

}  // namespace

void add_capability_base_entries(PyObject* module) {
  module_add_classes(module, {&tts_type, &music_type, &image_type, &video_type, &three_d_type, &background_type,
                              &voice_type, &llm_type, &embedding_type, &image_gen_type, &vc_type});
}

}  // namespace ploven::py
