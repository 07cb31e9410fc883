// The capability provider base classes: eleven classes an application subclasses to write a provider of
// one capability. Each accepts any constructor arguments in `__new__`, records a provider id, base URL,
// pricing and memory estimate in its keyword-only `__init__`, and offers one method per operation that,
// unless overridden, checks its argument and raises NotImplementedError.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/abstract_base.h"
#include "python/add_classes.h"
#include "python/compute/compute.h"
#include "python/method_forms.h"
#include "python/registry.h"
#include "python/types/classes.h"
#include "python/types/compute.h"
#include "python/types/pricing.h"

namespace ploven::py {

namespace {

using CapabilityConfig = ProviderInitValues;

using Value = CapabilityConfig;

// Casts without a type check, so self must be an instance of one of the base classes here or of a
// subclass. The value pointer is filled in by base_new, which is why the dereference needs no null
// check.
CapabilityConfig& config_of(PyObject* self) { return *reinterpret_cast<Instance<CapabilityConfig>*>(self)->value; }

// Ignores the constructor arguments, because Python passes the same ones to __new__ and __init__
// and a subclass may give its __init__ parameters of its own. The default config is stored here,
// not in base_init, so the getters have something to read even when a subclass never calls
// super().__init__(). The type passed in is the class being constructed, so a subclass call yields
// an instance of the subclass.
PyObject* base_new(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded([&] { return wrap(type, std::make_shared<CapabilityConfig>()).release(); },
                 static_cast<PyObject*>(nullptr));
}

// Replaces the whole config, so a second __init__ call drops the values of the first instead of
// merging with them. The result follows the tp_init convention: 0 for success, -1 with a Python
// exception set.
int base_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&] {
        // The arguments are parsed into a separate value first. If that throws, the assignment
        // does not happen and the instance keeps the config it had.
        config_of(self) = provider_init_values(args, kwargs);
        return 0;
      },
      -1);
}

// An empty optional in this getter and the next two means the value was not given, as for an
// instance whose __init__ has not run.
Ref get_provider_id(PyObject* self) { return PyConv<std::optional<std::string>>::to_py(config_of(self).provider_id); }
Ref get_base_url(PyObject* self) { return PyConv<std::optional<std::string>>::to_py(config_of(self).base_url); }
Ref get_memory(PyObject* self) {
  return PyConv<std::optional<std::uint64_t>>::to_py(config_of(self).memory_estimate_bytes);
}

// ---- operations ----

// What an operation `Name` that a subclass has not overridden raises: NotImplementedError
// "subclass must override <Name>()".
template <ClassName Name>
[[noreturn]] void refuse_operation() {
  // Each Name has its own static string, built the first time that operation is refused, so the
  // pointer handed on stays valid after the throw has left this function.
  static const std::string message = std::string("subclass must override ") + Name.value + "()";
  throw_not_overridden(message.c_str());
}

// The argument check of an operation: an instance of `Slot`'s class `Class` under `Param_`.
template <ClassName Name, ClassName Param_, TypeSlot& Slot, ClassName Class>
Ref typed_operation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The parameter table and signature are compile-time constants for each instantiation, so a call
  // only has to bind its arguments against them.
  static constexpr Param kParams[] = {{Param_.value}};
  static constexpr Signature signature(Name.value, kParams);
  const auto bound = bind<1>(signature, args, nargs, kwnames);
  // The check accepts subclasses of the expected class. It runs before the refusal, so a mistake
  // in the argument is reported first: generate_image("cat") raises the wrong-type error for
  // request naming ImageRequest, while generate_image with a real ImageRequest goes on to
  // NotImplementedError.
  if (!PyObject_TypeCheck(bound[0], Slot.get())) throw_wrong_type({nullptr, Param_.value}, Class.value, bound[0]);
  // No return statement follows because refuse_operation is declared noreturn; the Ref result type
  // is there only to fit the method entry.
  refuse_operation<Name>();
}

// Written out by hand because the argument is a list of strings, for which there is no TypeSlot to
// give typed_operation. The extraction is run for its errors alone and the resulting list is
// thrown away.
Ref embed_operation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"texts"}};
  static constexpr Signature signature("embed", kParams);
  const auto bound = bind<1>(signature, args, nargs, kwnames);
  (void)extract_string_list(bound[0], {nullptr, "texts"});
  refuse_operation<"embed">();
}

// With no argument to check, a call reaches the refusal at once.
template <ClassName Name>
Ref no_argument_operation(PyObject*) {
  refuse_operation<Name>();
}

// One operation of a base class: its method entry and its stub record.
struct Operation {
  // The runtime entry and the stub record travel together so that base_spec can add both from one
  // object, and neither can be registered without the other.
  PyMethodDef method;
  stub::Record record;
};

// An operation whose one argument `Param_` must be an instance of `Slot`'s class `Class`; `text` follows
// its text signature in the docstring.
template <ClassName Name, TypeSlot& Slot, ClassName Class, ClassName Param_ = "request">
Operation typed_op(const char* text) {
  // Param_ comes last here so that it can default to "request", but second in typed_operation, so
  // the template arguments are reordered on the way. The one name serves the binding, the
  // docstring and the stub: delete_voice passes "voice", and so it is called as
  // delete_voice(voice=handle).
  return {method<typed_operation<Name, Param_, Slot, Class>>(Name.value, method_doc(Name.value, Param_.value, text)),
          stub::method(Name.value, {{Param_.value, stub::own(Class.value)}}, stub::any())};
}

// An operation without arguments.
template <ClassName Name>
Operation no_argument_op(const char* text, stub::Type result = stub::any()) {
  // The result type is used only in the stub and does not affect the call. It stays any() for
  // list_voices, while dimensions passes integer().
  return {noargs_method<no_argument_operation<Name>>(Name.value, method_doc(Name.value, "", text)),
          stub::method(Name.value, {}, std::move(result))};
}

// A base class: its name, what it is the base of ("text-to-speech providers"), what a subclass
// overrides, and its operations.
struct BaseClass {
  const char* name;
  const char* what;
  const char* override_text;
  std::vector<Operation> operations;
};

// "Name(*_args, **_kwargs)", then "Base class for <what>." and what a subclass overrides.
const char* base_doc(const BaseClass& base) {
  // The part before the "--" line is the text signature, which CPython splits off into
  // __text_signature__; the rest becomes __doc__. For TTSProvider the signature is (*_args,
  // **_kwargs) and the documentation starts with "Base class for text-to-speech providers." The
  // string is assembled in a temporary, so kept_text has to supply the pointer that is returned.
  return kept_text(std::string(base.name) + "(*_args, **_kwargs)\n--\n\nBase class for " + base.what + ".\n\n" +
                   base.override_text);
}

// Builds everything the base classes have in common, then adds the operations of the given table
// entry. A change here reaches all of them.
ClassSpec base_spec(const BaseClass& base) {
  ClassSpec s = instance_spec<CapabilityConfig>(base.name, base_doc(base));
  // CPython refuses to subclass a type without this flag, and these classes exist to be
  // subclassed.
  s.flags |= Py_TPFLAGS_BASETYPE;
  s.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&base_new)});
  s.slots.push_back({Py_tp_init, reinterpret_cast<void*>(&base_init)});
  // Pricing is accepted by __init__ and kept in the config, but it has neither a property here nor
  // an attribute in the stub.
  s.properties = {property<get_provider_id>("provider_id", "The provider identifier."),
                  property<get_base_url>("base_url", "The base URL, if set."),
                  property<get_memory>("memory_estimate_bytes",
                                       "Estimated memory footprint in bytes (host RAM if on CPU, GPU VRAM otherwise), "
                                       "if set.")};
  using namespace stub;
  // Describes one option of __init__: it may be left out or None, and its default is shown as
  // None.
  const auto option = [](const char* name, Type type) { return Parameter{name, optional(std::move(type)), false, true, "None"}; };
  // The stub shows both halves of construction: a constructor that takes anything, matching
  // base_new, and an __init__ that lists the real options. These entries are written by hand and
  // must follow changes to the properties above.
  s.stub = {constructor({{"_args", any()}, {"_kwargs", any()}}),
            method("__init__", {option("provider_id", str()), option("base_url", str()),
                                option("pricing", own("ModelPricing")), option("memory_estimate_bytes", integer())},
                   none_type()),
            attr("provider_id", optional(str())), attr("base_url", optional(str())),
            attr("memory_estimate_bytes", optional(integer()))};
  // Runs after the fixed stub entries are assigned, since assigning s.stub later would discard the
  // records appended here.
  for (const Operation& operation : base.operations) {
    s.methods.push_back(operation.method);
    s.stub.push_back(operation.record);
  }
  return s;
}

// Used for both ImageProvider and ImageGenProvider, so an operation added here appears on both
// classes.
std::vector<Operation> image_operations() {
  return {typed_op<"generate_image", image_request_type, "ImageRequest">("Generate an image from a prompt."),
          typed_op<"upscale_image", upscale_request_type, "UpscaleRequest">("Upscale an existing image.")};
}

// The base classes, in the order of `base_classes()`.
enum Base : std::size_t { Tts, Music, Image, Video, ThreeD, Background, Voice, Llm, Embedding, ImageGen, Vc };

// The bases of the media capabilities: `Tts` to `Voice`.
std::vector<BaseClass> media_bases() {
  // Position is the only link between an entry and its Base enumerator, and the compiler does not
  // check it. The entries must stay in the order Tts (0) to Voice (6); swapping two would put the
  // wrong class behind two of the slots below.
  return {
      {"TTSProvider", "text-to-speech providers", "Override `text_to_speech()` to implement a custom TTS backend.",
       {typed_op<"text_to_speech", speech_request_type, "SpeechRequest">("Synthesize speech from text.")}},
      {"MusicProvider", "music generation providers",
       "Override `generate_music()` and `generate_sfx()` to implement a custom music/SFX backend.",
       {typed_op<"generate_music", music_request_type, "MusicRequest">("Generate music from a prompt."),
        typed_op<"generate_sfx", music_request_type, "MusicRequest">("Generate a sound effect from a prompt.")}},
      {"ImageProvider", "image generation providers",
       "Override `generate_image()` and `upscale_image()` to implement a custom image backend.", image_operations()},
      {"VideoProvider", "video generation providers",
       "Override `text_to_video()` and `image_to_video()` to implement a custom video backend.",
       {typed_op<"text_to_video", video_request_type, "VideoRequest">("Generate a video from a text prompt."),
        typed_op<"image_to_video", video_request_type, "VideoRequest">(
            "Generate a video from an image (image-to-video).")}},
      {"ThreeDProvider", "3D model generation providers", "Override `generate_3d()` to implement a custom 3D backend.",
       {typed_op<"generate_3d", three_d_request_type, "ThreeDRequest">("Generate a 3D model from a prompt or image.")}},
      {"BackgroundRemovalProvider", "background removal providers",
       "Override `remove_background()` to implement a custom background-removal backend.",
       {typed_op<"remove_background", background_removal_request_type, "BackgroundRemovalRequest">(
           "Remove the background from an image.")}},
      {"VoiceProvider", "voice cloning providers",
       "Override `clone_voice()`, `list_voices()` and `delete_voice()` to implement a custom voice-cloning "
       "backend.",
       {typed_op<"clone_voice", voice_clone_request_type, "VoiceCloneRequest">("Clone a voice from audio samples."),
        no_argument_op<"list_voices">("List all available voices."),
        typed_op<"delete_voice", voice_handle_type, "VoiceHandle", "voice">("Delete a previously-cloned voice.")}},
  };
}

// The bases of the model capabilities: `Llm` to `Vc`.
std::vector<BaseClass> model_bases() {
  // These continue the numbering after the seven media entries: the first one here becomes index
  // 7, Llm, and the last becomes index 10, Vc. Adding a media base shifts them all, so the
  // enumerators must shift too.
  return {
      {"LLMProvider", "large-language-model providers",
       "Override `complete()` (and optionally `stream()`) to implement a custom chat/completion backend; it "
       "mirrors the engine capability interface `LLMProvider`.",
       {typed_op<"complete", model_request_type, "ModelRequest">("Generate a completion for the given request."),
        typed_op<"stream", model_request_type, "ModelRequest">("Stream a completion for the given request.")}},
      {"EmbeddingProvider", "embedding providers",
       "Override `embed()` and `dimensions()` to implement a custom embedding backend; it mirrors the engine "
       "capability interface `EmbeddingProvider`.",
       {{method<embed_operation>(
             "embed", method_doc("embed", "texts", "Embed a batch of texts, returning one vector per input.")),
         stub::method("embed", {{"texts", stub::sequence(stub::str())}}, stub::any())},
        no_argument_op<"dimensions">("The dimensionality of the embedding vectors this provider emits.",
                                     stub::integer())}},
      {"ImageGenProvider", "image-generation providers",
       "Override `generate_image()` (and optionally `upscale_image()`) to implement a custom image backend; it "
       "mirrors the engine capability interface `ImageGenProvider`.",
       image_operations()},
      {"VcProvider", "voice-conversion providers",
       "Override `convert_voice()` to re-voice a source utterance with a target voice; it mirrors the engine "
       "capability interface `VcProvider`.",
       {typed_op<"convert_voice", voice_clone_request_type, "VoiceCloneRequest">(
            "Convert a source utterance to a target voice."),
        typed_op<"clone_voice", voice_clone_request_type, "VoiceCloneRequest">(
            "Clone a voice from reference audio samples.")}},
  };
}

// Joins the two lists in Base order on first use and keeps the table for the life of the process,
// so references to its entries stay valid.
const std::vector<BaseClass>& base_classes() {
  static const std::vector<BaseClass> table = [] {
    std::vector<BaseClass> all = media_bases();
    // The loop keeps the temporary vector alive until it ends, so its entries can be moved out
    // instead of copied.
    for (BaseClass& base : model_bases()) all.push_back(std::move(base));
    return all;
  }();
  return table;
}

// The spec of base class `B`, made once.
template <Base B>
const ClassSpec& spec_of() {
  // The index is not range-checked, so each enumerator needs a table entry. Every B has its own
  // static; spec_of<Llm>, for example, builds from entry 7 once and then returns the same spec.
  static const ClassSpec s = base_spec(base_classes()[B]);
  return s;
}

// Each slot receives the address of its spec function rather than a finished spec, so these
// definitions do not themselves need the table to exist.
TypeSlot tts_type(&spec_of<Tts>);
TypeSlot music_type(&spec_of<Music>);
TypeSlot image_type(&spec_of<Image>);
TypeSlot video_type(&spec_of<Video>);
TypeSlot three_d_type(&spec_of<ThreeD>);
TypeSlot background_type(&spec_of<Background>);
TypeSlot voice_type(&spec_of<Voice>);
TypeSlot llm_type(&spec_of<Llm>);
TypeSlot embedding_type(&spec_of<Embedding>);
TypeSlot image_gen_type(&spec_of<ImageGen>);
TypeSlot vc_type(&spec_of<Vc>);

}  // namespace

// A new base class needs four matching changes: an enumerator, a table entry at the same position,
// a slot, and a place in this list. Without the last, the class is not added to the module.
void add_capability_base_entries(PyObject* module) {
  module_add_classes(module, {&tts_type, &music_type, &image_type, &video_type, &three_d_type, &background_type,
                              &voice_type, &llm_type, &embedding_type, &image_gen_type, &vc_type});
}

}  // namespace ploven::py
