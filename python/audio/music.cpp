// The Python faces of the music backends. A `MusicModel` holds one shared backend and never changes;
// its generation methods copy that reference into a task on the shared runtime and return the awaitable
// at once. A `MusicStream` starts the backend's stream on its first `__anext__`.
//
// Errors: a music failure (the Music family of AudioError) becomes UnsupportedError (engine left out,
// unsupported), ValueError (invalid input) or MusicGenError (everything else), its text the message;
// `MusicBackendHandle` raises ProviderError for the provider "music" instead.

#include "python/audio/music.h"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>

#include "audio/error.h"
#include "audio/music/musicgen.h"
#include "audio/music/stable_audio.h"
#include "audio/wav/wav.h"
#include "platform/codec/text.h"
#include "platform/error/error.h"
#include "platform/runtime/sync.h"
#include "python/add_classes.h"
#include "python/audio/audio.h"
#include "python/bind/asyncio.h"
#include "python/convert.h"
#include "python/error.h"
#include "python/providers/local.h"
#include "python/registry.h"
#include "python/types/record.h"

namespace ploven::py {

namespace {

/// A built-in exception with its text, raised from an engine task.
class MusicRaise final : public Error {
 public:
  // Which built-in exception Python gets: RuntimeError, ValueError or StopAsyncIteration. The task
  // body carries the choice as plain data, and the converter set up by
  // `register_music_error_conversion` raises the real exception.
  enum class Type { Runtime, Value, StopAsync };
  MusicRaise(Type type, std::string text) : Error(std::move(text)), type_(type) {}
  Type type() const noexcept { return type_; }

 private:
  Type type_;
};

/// The exception of a music failure, as the model and the stream raise it.
[[noreturn]] void raise_music(const audio::AudioError& error) {
  using Kind = audio::AudioError::Kind;
  // An error outside the Music family is treated as a backend failure and so ends as
  // MusicGenError. The callers here pass on music errors alone, since they rethrow the others
  // earlier.
  switch (error.is_music() ? error.kind() : Kind::Backend) {
    case Kind::Unavailable:
    case Kind::Unsupported:
      throw LocalProviderError(exc::UnsupportedError, std::string(error_message(error)));
    case Kind::InvalidInput:
      // Bad input is the caller's mistake, so it becomes the built-in ValueError and not one of
      // the package's own classes.
      throw MusicRaise(MusicRaise::Type::Value, error.what());
    default:
      throw LocalProviderError(exc::MusicGenError, std::string(error_message(error)));
  }
}

/// A backend call's value, or the music failure it raised. Callers turn the failure into what Python
/// sees once they are out of the handler.
template <class T>
struct MusicOutcome {
  // Starts as a default-made T, so T needs a default constructor. When `failure` is set this is
  // still that empty value (a null stream, for instance) and must not be used.
  T value{};
  std::optional<audio::AudioError> failure;
};

// Awaits `call` and turns a music failure into data. Each caller has to test `failure` before it
// touches `value`.
template <class T>
rt::Task<MusicOutcome<T>> catch_music(rt::Task<T> call) {
  MusicOutcome<T> outcome;
  try {
    outcome.value = co_await std::move(call);
  } catch (const audio::AudioError& error) {
    // Other audio errors are not this function's to translate and travel on to the awaiting task.
    if (!error.is_music()) throw;
    // The error is copied, because the caught object goes away with the handler.
    outcome.failure = error;
  }
  co_return outcome;
}

// Sets a Python error directly, so it needs the interpreter lock. It serves the factories, which
// run on the calling thread; task bodies throw `MusicRaise` instead.
[[noreturn]] void raise_value_error(const std::string& text) {
  set_error_text(PyExc_ValueError, text);
  throw_python_error();
}

// ---- MusicChunk ----

struct ChunkValue {
  // The C++ value behind a `MusicChunk`. A whole generation fills in `sample_rate` and leaves the
  // latency empty; a streamed chunk leaves `sample_rate` empty and takes its latency from the
  // backend.
  std::vector<float> samples;
  bool is_final = false;
  std::optional<float> latency_seconds;
  std::optional<std::uint32_t> sample_rate;
};

// The reference points into the Python object, so it holds only while `self` is alive. The cast is
// unchecked and relies on `self` being a `MusicChunk`.
ChunkValue& chunk_of(PyObject* self) { return *reinterpret_cast<Instance<ChunkValue>*>(self)->value; }

// Each read converts the whole buffer again, so a loop over the samples should read the property
// once.
Ref chunk_samples(PyObject* self) { return PyConv<std::vector<float>>::to_py(chunk_of(self).samples); }
Ref chunk_is_final(PyObject* self) { return to_python_bool(chunk_of(self).is_final); }
Ref chunk_latency(PyObject* self) {
  const auto& latency = chunk_of(self).latency_seconds;
  // Not measured is given as None, which stays distinct from a measured 0.0.
  return latency ? to_python(static_cast<double>(*latency)) : none();
}
Ref chunk_sample_rate(PyObject* self) {
  const auto& rate = chunk_of(self).sample_rate;
  return rate ? to_python(std::uint64_t{*rate}) : none();
}
// Gives the length without building the list. It counts single values, not frames: two stereo
// frames are four samples.
Ref chunk_sample_count(PyObject* self) { return to_python(std::uint64_t{chunk_of(self).samples.size()}); }
Ref chunk_repr(PyObject* self) {
  const ChunkValue& c = chunk_of(self);
  // A final chunk of 4 samples at 32000 Hz reads `MusicChunk(samples=4 f32, is_final=true,
  // sample_rate=Some(32000))`; without a rate the last field is `None`. The latency is not shown.
  std::string text = "MusicChunk(samples=" + std::to_string(c.samples.size()) + " f32, is_final=" +
                     (c.is_final ? "true" : "false") + ", sample_rate=" +
                     (c.sample_rate ? "Some(" + std::to_string(*c.sample_rate) + ")" : std::string("None")) + ")";
  return to_python(std::string_view(text));
}

const ClassSpec& chunk_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<ChunkValue>(
        "MusicChunk",
        "One block of generated audio: 32-bit float samples in [-1, 1] (interleaved left/right for stereo).\n\n"
        "The result of ``MusicModel.generate_music`` is one final chunk with its sample rate; streamed\n"
        "chunks carry no sample rate (use ``MusicModel.sample_rate``).");
    // Calling the class from Python raises TypeError; chunks come from `chunk_to_py`.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<chunk_repr>)});
    s.properties = {property<chunk_samples>("samples", "The samples, as a new list of floats."),
                    property<chunk_is_final>("is_final", "Whether this is the last chunk of the generation."),
                    property<chunk_latency>("latency_seconds", "Seconds from the start of the call, when measured."),
                    property<chunk_sample_rate>("sample_rate", "The sample rate in Hz, when the chunk carries it."),
                    property<chunk_sample_count>("sample_count", "The number of samples.")};
    using namespace stub;
    s.stub = {attr("samples", list(floating())),
              attr("is_final", boolean()),
              attr("latency_seconds", optional(floating())),
              attr("sample_rate", optional(integer())),
              attr("sample_count", integer()),
              method("__repr__", {}, str())};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot music_chunk_type(&chunk_spec);

namespace {

// Makes a Python object, so it is called from the result lambdas and not from a task body. The
// samples are moved, not copied.
Ref chunk_to_py(ChunkValue value) { return wrap(music_chunk_type.get(), std::make_shared<ChunkValue>(std::move(value))); }

// ---- MusicStream ----

enum class Kind { Music, Sfx };

// The state of one streamed generation. It goes from Pending to Streaming to Exhausted and does
// not go back; a failure to open leads straight from Pending to Exhausted.
struct StreamState {
  struct Pending {
    // Optional so that the first step can take it out; an empty prompt slot means that an opening
    // was already tried.
    std::optional<std::string> prompt;
    std::shared_ptr<audio::MusicBackend> backend;
    float duration = 0;
    Kind kind = Kind::Music;
  };
  struct Streaming {
    audio::StreamPtr<audio::AudioChunk> stream;
  };
  // Carries nothing: moving to this state destroys the stream object and whatever it held.
  struct Exhausted {};
  std::variant<Pending, Streaming, Exhausted> state;
};

using SharedStream = std::shared_ptr<rt::Mutex<StreamState>>;

/// A non-streamed generation of `kind`.
rt::Task<audio::AudioOutput> generate_by_kind(std::shared_ptr<audio::MusicBackend> backend, std::string prompt,
                                              float duration, Kind kind) {
  // Both parameters are held in this coroutine's frame, so the backend stays alive until the
  // generation has finished, even if the Python model is dropped meanwhile.
  if (kind == Kind::Music) co_return co_await backend->generate_music(std::move(prompt), duration);
  co_return co_await backend->generate_sfx(std::move(prompt), duration);
}

/// A streamed generation of `kind`.
rt::Task<audio::StreamPtr<audio::AudioChunk>> stream_by_kind(std::shared_ptr<audio::MusicBackend> backend,
                                                             std::string prompt, float duration, Kind kind) {
  // Yields the opened stream, not audio; chunks are pulled from it later by `stream_step`.
  if (kind == Kind::Music) co_return co_await backend->stream_generate_music(std::move(prompt), duration);
  co_return co_await backend->stream_generate_sfx(std::move(prompt), duration);
}

// StopAsyncIteration is what ends an `async for` loop, so this is the normal end of a stream and
// not a failure.
[[noreturn]] void exhausted() { throw MusicRaise(MusicRaise::Type::StopAsync, "music stream exhausted"); }

// One `__anext__`: opens the stream if that has not happened yet, then pulls one chunk. It owns a
// share of the state, so dropping the Python iterator while it runs does no harm to it.
rt::Task<ChunkValue> stream_step(SharedStream shared) {
  // Held across the awaits below, so overlapping `__anext__` calls run one after the other.
  // Without it two of them could both open the generation or pull from the stream at once.
  auto guard = co_await shared->lock();
  StreamState& s = *guard;
  if (auto* pending = std::get_if<StreamState::Pending>(&s.state)) {
    // The prompt is taken out before the await. If opening ends with an error that `catch_music`
    // lets through, the state stays Pending with no prompt, and the next call raises RuntimeError
    // instead of starting again.
    std::optional<std::string> prompt = std::exchange(pending->prompt, std::nullopt);
    if (!prompt) throw MusicRaise(MusicRaise::Type::Runtime, "music stream prompt already consumed");
    auto opened =
        co_await catch_music(stream_by_kind(pending->backend, std::move(*prompt), pending->duration, pending->kind));
    if (opened.failure) {
      // The state changes before the throw, so the error is reported once and later calls get
      // StopAsyncIteration.
      s.state = StreamState::Exhausted{};
      raise_music(*opened.failure);
    }
    // This destroys the Pending value, so `pending` dangles from here on. Its backend reference
    // goes too; the stream has to hold whatever it still needs.
    s.state = StreamState::Streaming{std::move(opened.value)};
  }
  // A call that has just opened the stream comes through here as well, so the first `__anext__`
  // already gives a chunk.
  if (std::holds_alternative<StreamState::Exhausted>(s.state)) exhausted();
  auto* streaming = std::get_if<StreamState::Streaming>(&s.state);
  // After the branches above the state should be Streaming; this catches a variant left without a
  // value and any state added later.
  if (streaming == nullptr) throw MusicRaise(MusicRaise::Type::Runtime, "music stream in inconsistent state");
  auto pulled = co_await catch_music(streaming->stream->next());
  if (pulled.failure) {
    // A failed pull is final: the stream is dropped, not retried, and the chunks already given out
    // stay valid.
    s.state = StreamState::Exhausted{};
    raise_music(*pulled.failure);
  }
  std::optional<audio::AudioChunk>& chunk = pulled.value;
  // An empty pull marks the end, not `is_final`. After a final chunk the state is still Streaming,
  // and the following call finds the empty pull and closes it.
  if (!chunk) {
    s.state = StreamState::Exhausted{};
    exhausted();
  }
  // The sample rate is left empty on purpose of the chunk's contract: a streaming reader takes it
  // from the model.
  co_return ChunkValue{std::move(chunk->samples), chunk->is_final, chunk->latency_seconds, std::nullopt};
}

Ref stream_anext(PyObject* self) {
  // Copies the shared pointer, so the task depends on the state and not on the Python object.
  SharedStream shared = *reinterpret_cast<Instance<SharedStream>*>(self)->value;
  return into_future(stream_step(std::move(shared)), [](ChunkValue value) { return chunk_to_py(std::move(value)); });
}
// The iterator is its own iterator, so two `async for` loops over one stream share its progress
// and split the chunks between them.
Ref stream_aiter(PyObject* self) { return Ref::borrow(self); }
Ref stream_repr(PyObject*) { return to_python(std::string_view("MusicStream(...)")); }

const ClassSpec& stream_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<SharedStream>(
        "MusicStream",
        "Asynchronous iterator over the chunks of one streamed generation (``async for chunk in stream``).\n\n"
        "The generation starts on the first ``__anext__``; the chunks' samples, concatenated, are those of\n"
        "one non-streaming call. Single-pass: once finished it stays finished.");
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<stream_repr>)});
    // With this slot and the next one the type meets the asynchronous iterator protocol; `async
    // for` looks for both.
    s.slots.push_back({Py_am_aiter, reinterpret_cast<void*>(&unary_entry<stream_aiter>)});
    s.slots.push_back({Py_am_anext, reinterpret_cast<void*>(&unary_entry<stream_anext>)});
    using namespace stub;
    s.stub = {method("__aiter__", {}, own("MusicStream")), method("__anext__", {}, awaitable(own("MusicChunk"))),
              method("__repr__", {}, str())};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot music_stream_type(&stream_spec);

namespace {

// ---- MusicBackendHandle ----

struct BackendRef {
  // The same backend object as the model's, held by shared ownership, so a handle goes on working
  // after its model is gone.
  std::shared_ptr<audio::MusicBackend> backend;
};

// Gives a counted copy, because the generation bodies keep it beyond the call.
std::shared_ptr<audio::MusicBackend> handle_backend(PyObject* self) {
  return reinterpret_cast<Instance<BackendRef>*>(self)->value->backend;
}

Ref handle_id(PyObject* self) { return to_python(handle_backend(self)->id()); }
Ref handle_kind(PyObject* self) { return to_python(handle_backend(self)->provider_kind()); }

rt::Task<audio::AudioOutput> handle_generate_body(std::shared_ptr<audio::MusicBackend> backend, std::string prompt,
                                                  float duration, Kind kind) {
  auto generated = co_await catch_music(generate_by_kind(std::move(backend), std::move(prompt), duration, kind));
  // Unlike `raise_music`, this does not look at the kind: input that gives ValueError on a
  // `MusicModel` gives ProviderError here.
  if (generated.failure) throw ServiceError::provider("music", generated.failure->what());
  // The move is spelled out because `generated.value` is a member, which `co_return` would
  // otherwise copy, audio bytes included.
  co_return std::move(generated.value);
}

// Shared by the handle's and the model's generation methods. Their signatures differ in the method
// name alone, so a parameter added here changes all six.
constexpr Param kGenerateParams[] = {{"prompt"}, {"duration_seconds"}};
constexpr Signature kHandleMusicSignature("generate_music", kGenerateParams);
constexpr Signature kHandleSfxSignature("generate_sfx", kGenerateParams);

/// The (prompt, duration_seconds) of a generation method.
struct GenerateArguments {
  std::string prompt;
  float duration = 0;
};

// Shared argument step of the generation methods. It checks types but not content: a blank prompt
// or a duration out of range is found by the backend and reported through the awaitable.
GenerateArguments generate_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  const Bound<2> bound = bind<2>(signature, args, nargs, kwnames);
  // Converted before the duration, so when both arguments are wrong the error names `prompt`.
  std::string prompt = extract_string(bound[0], {nullptr, "prompt"});
  return {std::move(prompt), PyConv<float>::from_py(bound[1], {nullptr, "duration_seconds"})};
}

template <Kind kind>
Ref handle_generate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // `kind` is a template argument because a method table entry needs a separate function for each
  // Python method; here it picks the matching signature.
  GenerateArguments a =
      generate_arguments(kind == Kind::Music ? kHandleMusicSignature : kHandleSfxSignature, args, nargs, kwnames);
  return into_future(handle_generate_body(handle_backend(self), std::move(a.prompt), a.duration, kind),
                     [](audio::AudioOutput output) { return audio_output_to_py(output); });
}

const ClassSpec& handle_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = engine_instance_spec<BackendRef>(
        "MusicBackendHandle",
        "Type-erased music backend handle, sharing the backend of the `MusicModel` it came from\n"
        "(``MusicModel.backend_handle()``). Its generations resolve to an audio dict and fail with\n"
        "ProviderError for the provider \"music\".");
    // A handle is made by `backend_handle()` on a model, which is where its non-null backend comes
    // from.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.properties = {property<handle_id>("id", "Stable identifier of the wrapped backend."),
                    property<handle_kind>("provider_kind", "Capability tag of the wrapped backend (\"music\").")};
    s.methods = {method<handle_generate<Kind::Music>>(
                     "generate_music", "generate_music($self, prompt, duration_seconds)\n--\n\n"
                                       "Generate music; resolves to a dict with `bytes` (a WAV file), `format`,\n"
                                       "`sample_rate`, `channels` and `duration_seconds`."),
                 method<handle_generate<Kind::Sfx>>("generate_sfx",
                                                    "generate_sfx($self, prompt, duration_seconds)\n--\n\n"
                                                    "Generate a sound effect; resolves to the same dict as "
                                                    "``generate_music``.")};
    using namespace stub;
    // One value type covers the entire dict, so a type checker cannot tell that `bytes` holds
    // bytes and `sample_rate` an int.
    const Type result = awaitable(dict(str(), union_of({bytes(), str(), integer(), floating()})));
    s.stub = {attr("id", str()),
              attr("provider_kind", str()),
              method("generate_music", {{"prompt", str()}, {"duration_seconds", floating()}}, result),
              method("generate_sfx", {{"prompt", str()}, {"duration_seconds", floating()}}, result)};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot music_backend_handle_type(&handle_spec);

namespace {

// ---- MusicModel ----

struct ModelValue {
  std::string id;
  std::shared_ptr<audio::MusicBackend> backend;
  // Set by the factory, not asked of the backend. It has to match what the backend produces,
  // because it is what Python sees on the model and on finished chunks.
  std::uint32_t sample_rate = 0;
};

ModelValue& model_of(PyObject* self) { return *reinterpret_cast<Instance<ModelValue>*>(self)->value; }

Ref model_id(PyObject* self) { return to_python(std::string_view(model_of(self).id)); }
Ref model_sample_rate(PyObject* self) { return to_python(std::uint64_t{model_of(self).sample_rate}); }
Ref model_repr(PyObject* self) {
  const ModelValue& m = model_of(self);
  return to_python(
      std::string_view("MusicModel(id=" + codec::debug_quoted(m.id) + ", sample_rate=" + std::to_string(m.sample_rate) + ")"));
}
Ref model_backend_handle(PyObject* self) {
  // The pointer is copied, not the backend, so model and handle work on the same engine.
  return wrap(music_backend_handle_type.get(), std::make_shared<BackendRef>(BackendRef{model_of(self).backend}));
}

// Generates the entire clip, then unpacks the backend's encoded audio into float samples. Nothing
// here touches Python objects; the result lambda of `model_generate` does that.
rt::Task<ChunkValue> model_generate_body(std::shared_ptr<audio::MusicBackend> backend, std::string prompt,
                                         float duration, Kind kind, std::uint32_t sample_rate) {
  auto generated = co_await catch_music(generate_by_kind(std::move(backend), std::move(prompt), duration, kind));
  // Raised here, after `catch_music` has returned, and before `value` is read, which would be
  // empty after a failure.
  if (generated.failure) raise_music(*generated.failure);
  const audio::AudioOutput& out = generated.value;
  ChunkValue chunk;
  try {
    chunk.samples = audio::decode_wav_pcm16(out.bytes, out.format);
  } catch (const std::invalid_argument& error) {
    // Audio that the decoder refuses ends as ValueError, the same type as for bad input, with the
    // decoder's text.
    throw MusicRaise(MusicRaise::Type::Value, error.what());
  }
  // The whole generation is one chunk, so it is also the last.
  chunk.is_final = true;
  // The rate is the model's, not the `sample_rate` of the backend's output.
  chunk.sample_rate = sample_rate;
  co_return chunk;
}

constexpr Signature kModelMusicSignature("generate_music", kGenerateParams);
constexpr Signature kModelSfxSignature("generate_sfx", kGenerateParams);
constexpr Signature kStreamMusicSignature("stream_generate_music", kGenerateParams);
constexpr Signature kStreamSfxSignature("stream_generate_sfx", kGenerateParams);

template <Kind kind>
Ref model_generate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  GenerateArguments a =
      generate_arguments(kind == Kind::Music ? kModelMusicSignature : kModelSfxSignature, args, nargs, kwnames);
  // This reference is good during the call alone; the body gets its own copies of the backend
  // pointer and the rate.
  const ModelValue& m = model_of(self);
  return into_future(model_generate_body(m.backend, std::move(a.prompt), a.duration, kind, m.sample_rate),
                     [](ChunkValue value) { return chunk_to_py(std::move(value)); });
}

template <Kind kind>
Ref model_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  GenerateArguments a =
      generate_arguments(kind == Kind::Music ? kStreamMusicSignature : kStreamSfxSignature, args, nargs, kwnames);
  // Nothing is generated yet: the arguments are only stored as a Pending state. Wrong argument
  // types therefore raise from this call, while failures of the engine wait for the first
  // `__anext__`.
  auto shared = std::make_shared<rt::Mutex<StreamState>>(
      StreamState{StreamState::Pending{std::move(a.prompt), model_of(self).backend, a.duration, kind}});
  // There are two layers of sharing: the outer pointer belongs to the Python object, and the inner
  // one is what each `stream_step` copies.
  return wrap(music_stream_type.get(), std::make_shared<SharedStream>(std::move(shared)));
}

/// A keyword argument that must be None or a `Device` member; it changes nothing.
void check_device(PyObject* value) {
  // Null stands for an argument left out; it is treated like None.
  if (value == nullptr || value == Py_None) return;
  // The class is looked up on the imported package at each call. The temporary module reference
  // lives until the end of this statement, long enough for the attribute lookup.
  Ref device_class = checked(PyObject_GetAttrString(checked(PyImport_ImportModule("ploven")).get(), "Device"));
  const int is_device = PyObject_IsInstance(value, device_class.get());
  // `PyObject_IsInstance` gives -1 when the check itself raised, which must not be read as a yes.
  if (is_device < 0) throw_python_error();
  if (is_device == 0) throw_wrong_type({nullptr, "device"}, "Device", value);
}

// No value comes back when the argument is left out or None, so the factories add their defaults
// with `value_or`.
std::optional<std::string> optional_text(PyObject* value, const char* name) {
  return PyConv<std::optional<std::string>>::from_py(value, {nullptr, name});
}

float cap_argument(PyObject* value) {
  // Only an omitted argument gets the default. An explicit None goes on to the number conversion.
  // The upper bound is not checked here.
  if (value == nullptr) return 30.0f;
  return PyConv<float>::from_py(value, {nullptr, "max_duration_seconds"});
}

// No parameter is required, so a slot in the bound values may be null, and each reader below has
// to cope with that.
constexpr Param kMusicGenParams[] = {{"variant", false, true},
                                     {"device", false, true},
                                     {"cache_dir", false, true},
                                     {"max_duration_seconds", false, true}};
constexpr Signature kMusicGenSignature("musicgen", kMusicGenParams);

Ref model_musicgen(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<4> bound = bind<4>(kMusicGenSignature, args, nargs, kwnames);
  // Lower-cased first, so "Small" and "small" pick the same checkpoint, and the id below has one
  // spelling.
  const std::string variant = codec::ascii_lower(optional_text(bound[0], "variant").value_or("small"));
  check_device(bound[1]);
  audio::TokenModelSource source;
  if (auto dir = optional_text(bound[2], "cache_dir")) source.cache_dir = *dir;
  source.max_duration_seconds = cap_argument(bound[3]);
  // Checked after the other arguments, so a wrong type in `max_duration_seconds` is reported
  // before an unknown variant. The message shows the lower-cased name.
  if (variant != "small" && variant != "medium" && variant != "large") {
    raise_value_error("unknown MusicGen variant " + codec::quoted_value(variant, '`') + " (expected one of: small, medium, large)");
  }
  auto backend = audio::MusicGenBackend::create(variant, std::move(source));
  // The id for the default variant is `musicgen-small`. The rate is stated here by hand and has to
  // stay in step with the backend.
  return music_model_over("musicgen-" + variant, std::move(backend), 32000);
}

constexpr Param kAudioGenParams[] = {{"repo_id", false, true},
                                     {"revision", false, true},
                                     {"device", false, true},
                                     {"cache_dir", false, true},
                                     {"max_duration_seconds", false, true}};
constexpr Signature kAudioGenSignature("audiogen", kAudioGenParams);

Ref model_audiogen(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<5> bound = bind<5>(kAudioGenSignature, args, nargs, kwnames);
  audio::TokenModelSource source;
  // There is no list of known names as for `musicgen`; another repository name is passed on as
  // given.
  source.repo_id = optional_text(bound[0], "repo_id").value_or("facebook/audiogen-medium");
  source.revision = optional_text(bound[1], "revision").value_or("main");
  check_device(bound[2]);
  if (auto dir = optional_text(bound[3], "cache_dir")) source.cache_dir = *dir;
  source.max_duration_seconds = cap_argument(bound[4]);
  // Built before `source` is moved from on the next line; afterwards `source.repo_id` could be
  // empty. The default gives `audiogen:facebook/audiogen-medium`.
  std::string id = "audiogen:" + source.repo_id;
  auto backend = audio::AudioGenBackend::create(std::move(source));
  return music_model_over(std::move(id), std::move(backend), 16000);
}

// `tokenizer_path` is the one required parameter, so `bind` refuses a call without it and its slot
// is filled when the factory reads it.
constexpr Param kStableAudioParams[] = {{"variant", false, true},
                                        {"tokenizer_path", true, true},
                                        {"device", false, true},
                                        {"dtype", false, true}};
constexpr Signature kStableAudioSignature("stable_audio", kStableAudioParams);

// Loads the model on the runtime. As in `catch_music`, the music failure is kept in a local and
// raised after the handler, while other audio errors pass through.
rt::Task<std::shared_ptr<audio::StableAudio>> stable_audio_body(audio::StableAudioLoadOptions options) {
  std::optional<audio::AudioError> failure;
  std::shared_ptr<audio::StableAudio> model;
  try {
    model = co_await audio::StableAudio::load(std::move(options));
  } catch (const audio::AudioError& error) {
    if (!error.is_music()) throw;
    failure = error;
  }
  if (failure) raise_music(*failure);
  co_return model;
}

}  // namespace

// Checks what it can on the calling thread, then returns an awaitable for the loading. The first
// three arguments are Python values and may be null for `variant_arg` and `dtype_arg`; the last
// two let a caller supply its own checkpoint and architecture.
Ref stable_audio_model_from(PyObject* variant_arg, PyObject* tokenizer_arg, PyObject* dtype_arg,
                            std::optional<std::filesystem::path> checkpoint,
                            std::optional<audio::stable_audio::Architecture> architecture) {
  const std::string variant_text = codec::ascii_lower(optional_text(variant_arg, "variant").value_or("small"));
  const std::optional<audio::StableAudioVariant> variant = audio::parse_stable_audio_variant(variant_text);
  // Raised by the call itself, before anything is awaited.
  if (!variant) raise_value_error("unknown Stable Audio variant " + codec::quoted_value(variant_text, '`') + " (expected one of: small, open-1.0)");
  const std::string dtype_text = codec::ascii_lower(optional_text(dtype_arg, "dtype").value_or("f32"));
  // "f16" parses as a known type, so it reaches the refusal below and gives UnsupportedError,
  // whereas a name such as "f64" ends in ValueError here.
  const std::optional<audio::stable_audio::Dtype> dtype = audio::parse_stable_audio_dtype(dtype_text);
  if (!dtype) raise_value_error("unknown dtype " + codec::quoted_value(dtype_text, '`') + " (expected one of: f32, f16, bf16)");
  if (*dtype == audio::stable_audio::Dtype::F16) {
    // libtorch's CPU kernels have no 16-bit float products or convolutions: refused here, before any
    // awaitable or fetch.
    throw LocalProviderError(exc::UnsupportedError, "dtype f16 is not supported on the CPU (use f32 or bf16)");
  }
  audio::StableAudioLoadOptions options;
  options.variant = *variant;
  options.dtype = *dtype;
  // Converted after the variant and dtype checks, so their errors come first. Whether the file
  // exists is not checked here.
  options.tokenizer_path = extract_string(tokenizer_arg, {nullptr, "tokenizer_path"});
  options.checkpoint_path = std::move(checkpoint);
  options.architecture = std::move(architecture);
  // An owned string, captured by value below, because the lambda runs after this function has
  // returned.
  const std::string id(audio::stable_audio_model_id(*variant));
  return into_future(stable_audio_body(std::move(options)), [id](std::shared_ptr<audio::StableAudio> model) {
    // The Python object is made after loading has succeeded, so a `MusicModel` from this factory
    // has its model loaded, unlike the other two factories.
    return music_model_over(id, std::move(model), audio::StableAudio::kSampleRate);
  });
}

namespace {

Ref model_stable_audio(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<4> bound = bind<4>(kStableAudioSignature, args, nargs, kwnames);
  check_device(bound[2]);
  // The device is checked and then dropped, which is why the slots passed on are 0, 1 and 3. No
  // checkpoint or architecture is given.
  return stable_audio_model_from(bound[0], bound[1], bound[3], std::nullopt, std::nullopt);
}

PyMethodDef static_method(PyMethodDef d) {
  // With this flag Python passes no instance, which is why the three factories leave their first
  // parameter unnamed. `d` is a copy, so the caller's entry is unchanged.
  d.ml_flags |= METH_STATIC;
  return d;
}

/// The static factories of `MusicModel`.
std::vector<PyMethodDef> model_factories() {
  // The defaults in these signature lines are text for `help()`. The ones that take effect are in
  // the factories ("small", 30.0, "f32") and have to be changed together with them.
  return {
      static_method(method<model_musicgen>(
          "musicgen",
          "musicgen(*, variant=\"small\", device=None, cache_dir=None, max_duration_seconds=30.0)\n--\n\n"
          "A MusicGen model (\"small\", \"medium\" or \"large\"; 32 kHz mono). Nothing is loaded here.\n\n"
          "Args:\n    variant: The checkpoint size, compared without regard to ASCII case.\n"
          "    device: Accepted for compatibility; generation runs on the CPU.\n"
          "    cache_dir: The hub cache folder for the weights.\n"
          "    max_duration_seconds: The longest clip one call may ask for (60 at most).")),
      static_method(method<model_audiogen>(
          "audiogen",
          "audiogen(*, repo_id=None, revision=None, device=None, cache_dir=None, max_duration_seconds=30.0)\n--\n\n"
          "An AudioGen model for sound effects (16 kHz mono), from \"facebook/audiogen-medium\" unless\n"
          "`repo_id` names another repository. Nothing is loaded here.")),
      static_method(method<model_stable_audio>(
          "stable_audio",
          "stable_audio(*, variant=\"small\", tokenizer_path, device=None, dtype=\"f32\")\n--\n\n"
          "Load Stable Audio Open (\"small\" or \"open-1.0\"; 44.1 kHz stereo): an awaitable that fetches the\n"
          "checkpoint and resolves to the loaded `MusicModel`.\n\n"
          "Args:\n    variant: \"small\" or \"open-1.0\", compared without regard to ASCII case.\n"
          "    tokenizer_path: The T5 ``tokenizer.json`` (the checkpoints carry none).\n"
          "    device: Accepted for compatibility; Stable Audio runs on the CPU.\n"
          "    dtype: \"f32\" or \"bf16\" (\"f16\" is refused by the call: the CPU kernels lack it)."))
  };
}

/// The stub records of `MusicModel`.
stub::Records model_stub_records() {
  using namespace stub;
  // One parameter list for the four generation methods, as `kGenerateParams` is for their
  // signatures.
  const std::vector<Parameter> gen = {{"prompt", str()}, {"duration_seconds", floating()}};
  return {method("musicgen",
                 {{"variant", str()}, {"device", optional(own("Device"))}, {"cache_dir", optional(str())},
                  {"max_duration_seconds", floating()}},
                 own("MusicModel")),
          method("audiogen",
                 {{"repo_id", optional(str())}, {"revision", optional(str())}, {"device", optional(own("Device"))},
                  {"cache_dir", optional(str())}, {"max_duration_seconds", floating()}},
                 own("MusicModel")),
          method("stable_audio",
                 {{"variant", str()}, {"tokenizer_path", str()}, {"device", optional(own("Device"))},
                  {"dtype", str()}},
                 awaitable(own("MusicModel"))),
          attr("id", str()),
          attr("sample_rate", integer()),
          method("backend_handle", {}, own("MusicBackendHandle")),
          method("generate_music", gen, awaitable(own("MusicChunk"))),
          method("generate_sfx", gen, awaitable(own("MusicChunk"))),
          method("stream_generate_music", gen, own("MusicStream")),
          method("stream_generate_sfx", gen, own("MusicStream")),
          method("__repr__", {}, str())};
}

const ClassSpec& model_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = engine_instance_spec<ModelValue>(
        "MusicModel",
        "Local music and sound-effect generation: MusicGen (32 kHz mono), AudioGen (16 kHz mono) or\n"
        "Stable Audio Open (44.1 kHz stereo), made by the static factories ``musicgen``, ``audiogen`` and\n"
        "``stable_audio``.\n\n"
        "MusicGen and AudioGen fetch their weights from the Hugging Face hub on the first generation.\n"
        "Generation is seeded (seed 0): a prompt and duration always give the same audio.\n\n"
        "Example:\n```text\n"
        " >>> model = MusicModel.musicgen(variant=\"small\")\n"
        " >>> chunk = await model.generate_music(\"lo-fi piano\", 5.0)\n"
        " >>> async for part in model.stream_generate_music(\"lo-fi piano\", 5.0): ...\n```");
    // Python code gets a model from the static factories; the constructor is closed, so no model
    // exists without a backend.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<model_repr>)});
    s.properties = {property<model_id>("id", "The backend identifier, e.g. \"musicgen-small\"."),
                    property<model_sample_rate>("sample_rate", "The output sample rate in Hz.")};
    s.methods = model_factories();
    // The instance methods are appended to the factories, so one table holds both kinds.
    s.methods.insert(s.methods.end(), {
        noargs_method<model_backend_handle>("backend_handle",
                                            "backend_handle($self)\n--\n\nA `MusicBackendHandle` sharing this model's backend."),
        method<model_generate<Kind::Music>>(
            "generate_music", "generate_music($self, prompt, duration_seconds)\n--\n\n"
                              "Generate music; resolves to one final `MusicChunk`.\n\n"
                              "Raises:\n    ValueError: for a blank prompt or a duration out of range.\n"
                              "    MusicGenError: when the download, the weights or the generation fail.\n"
                              "    UnsupportedError: when the engine was left out of the build."),
        method<model_generate<Kind::Sfx>>("generate_sfx",
                                          "generate_sfx($self, prompt, duration_seconds)\n--\n\n"
                                          "Generate a sound effect; resolves to one final `MusicChunk`."),
        method<model_stream<Kind::Music>>("stream_generate_music",
                                          "stream_generate_music($self, prompt, duration_seconds)\n--\n\n"
                                          "A `MusicStream` of the chunks of one generation; nothing starts until "
                                          "the first ``__anext__``."),
        method<model_stream<Kind::Sfx>>("stream_generate_sfx",
                                        "stream_generate_sfx($self, prompt, duration_seconds)\n--\n\n"
                                        "A `MusicStream` of a sound effect's chunks."),
    });
    s.stub = model_stub_records();
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot music_model_type(&model_spec);

// The single place where a `MusicModel` is made. `backend` must not be null, as the generation
// bodies call through it unchecked, and the interpreter lock must be held.
Ref music_model_over(std::string id, std::shared_ptr<audio::MusicBackend> backend, std::uint32_t sample_rate) {
  return wrap(music_model_type.get(), std::make_shared<ModelValue>(ModelValue{std::move(id), std::move(backend), sample_rate}));
}

void add_music_entries(PyObject* module) {
  module_add_classes(module, {&music_chunk_type, &music_model_type, &music_stream_type, &music_backend_handle_type});
}

// Has to run before a music task can fail with `MusicRaise`; this converter is what ties that C++
// type to Python's exceptions.
void register_music_error_conversion() {
  register_error_converter([](const std::exception& error) {
    const auto* raise = dynamic_cast<const MusicRaise*>(&error);
    // False says that the error is not this converter's, which leaves it to other conversions.
    // `LocalProviderError` and `ServiceError` take that way.
    if (raise == nullptr) return false;
    // StopAsyncIteration is the fall-through case. A new `Type` value without its own branch would
    // end an `async for` loop quietly instead of showing an error.
    PyObject* type = raise->type() == MusicRaise::Type::Value     ? PyExc_ValueError
                     : raise->type() == MusicRaise::Type::Runtime ? PyExc_RuntimeError
                                                                  : PyExc_StopAsyncIteration;
    set_error_text(type, error_message(*raise));
    return true;
  });
}

}  // namespace ploven::py
