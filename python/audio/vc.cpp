// The Python face of voice conversion: `VcModel` (made by `VcModel.rvc`), the streamed conversion
// `VcStream` with its `VcChunk` items, and the `TargetVoice` records. Engine errors (the Vc family of
// AudioError) map to UnsupportedError (engine not available, capability not supported), RvcError (model
// load, conversion), ValueError (voice not found) and OSError (I/O), each with the error's text.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "audio/vc/rvc.h"
#include "platform/codec/text.h"
#include "platform/runtime/sync.h"
#include "python/add_classes.h"
#include "python/argument_checks.h"
#include "python/audio/audio.h"
#include "python/bind/asyncio.h"
#include "python/bind/error.h"
#include "python/convert.h"
#include "python/error.h"
#include "python/method_forms.h"
#include "python/providers/options.h"
#include "python/registry.h"
#include "python/types/record.h"

namespace ploven::py {

namespace {

/// The end of a VcStream, on its way to Python as StopAsyncIteration "vc stream exhausted".
class VcStreamEnd final : public Error {
 public:
  // The text is fixed here, and the converter in `register_vc_error_conversion` picks this class
  // out by its type, not by its message.
  VcStreamEnd() : Error("vc stream exhausted") {}
};
/// A RuntimeError of the stream's state machine.
class VcStreamMisuse final : public Error {
 public:
  using Error::Error;
};

// ---- TargetVoice ----

Ref voice_id(PyObject* self) {
  // The unchecked cast to `Instance<audio::TargetVoice>` holds because these `voice_` functions
  // are installed only through `target_voice_spec`. Listing one of them under another class would
  // read that object's memory as a voice.
  return to_python(std::string_view(reinterpret_cast<Instance<audio::TargetVoice>*>(self)->value->id));
}
Ref voice_label(PyObject* self) {
  const auto& label = reinterpret_cast<Instance<audio::TargetVoice>*>(self)->value->label;
  // A missing label becomes None, while a label that is present but empty stays an empty str, so
  // Python code can tell the two apart.
  return label ? to_python(std::string_view(*label)) : none();
}
Ref voice_rate(PyObject* self) {
  return to_python(std::uint64_t{reinterpret_cast<Instance<audio::TargetVoice>*>(self)->value->sample_rate_hz});
}
Ref voice_repr(PyObject* self) {
  const audio::TargetVoice& v = *reinterpret_cast<Instance<audio::TargetVoice>*>(self)->value;
  // The label is shown as `Some(...)` or `None`. The explicit `std::string("None")` gives both
  // arms of the conditional the same type, so that the pieces can be concatenated.
  return to_python(std::string_view("TargetVoice(id=" + codec::debug_quoted(v.id) + ", label=" +
                                    (v.label ? "Some(" + codec::debug_quoted(*v.label) + ")" : std::string("None")) +
                                    ", sample_rate_hz=" + std::to_string(v.sample_rate_hz) + ")"));
}

const ClassSpec& target_voice_spec() {
  // The spec is built on the first call and kept for the life of the process, so the returned
  // reference stays valid. Initialization of a function-local static is also thread-safe.
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<audio::TargetVoice>(
        "TargetVoice", "A registered target speaker that a `VcModel` can render source audio into.");
    // Calling `TargetVoice()` from Python raises TypeError. Instances come from `model_list`,
    // which wraps values the backend returned, so the getters can count on a filled value.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<voice_repr>)});
    s.properties = {property<voice_id>("id", "Backend-scoped identifier of the voice (the `target_voice_id`)."),
                    property<voice_label>("label", "Human-readable display name, if the profile has one."),
                    property<voice_rate>("sample_rate_hz", "Native sample rate at which the backend renders this voice.")};
    using namespace stub;
    // These typing entries are written separately from the properties above. A property that is
    // added, renamed or made optional has to be changed in both places.
    s.stub = {attr("id", str()), attr("label", optional(str())), attr("sample_rate_hz", integer()),
              method("__repr__", {}, str())};
    return s;
  }();
  return spec;
}

// ---- VcChunk ----

struct ChunkValue {
  std::vector<float> samples;
  // An empty optional reaches Python as None, which keeps "not measured" apart from a measured
  // latency of 0.0.
  std::optional<float> latency_seconds;
  std::optional<std::uint32_t> sample_rate;
  bool is_final = false;
};

// The reference points into the value held by `self`, so it may be used only while the Python
// object is alive.
const ChunkValue& chunk_of(PyObject* self) { return *reinterpret_cast<Instance<ChunkValue>*>(self)->value; }
// The conversion runs on every read of `samples`, so Python code that loops over a long chunk does
// better to keep the result in a variable.
Ref chunk_samples(PyObject* self) { return PyConv<std::vector<float>>::to_py(chunk_of(self).samples); }
// The count comes from the vector's size, without converting the samples to Python objects.
Ref chunk_count(PyObject* self) { return to_python(std::uint64_t{chunk_of(self).samples.size()}); }
Ref chunk_rate(PyObject* self) {
  const auto& rate = chunk_of(self).sample_rate;
  return rate ? to_python(std::uint64_t{*rate}) : none();
}
Ref chunk_latency(PyObject* self) {
  const auto& latency = chunk_of(self).latency_seconds;
  // Widening a float to a double is exact, so Python sees the float's own rounding: a latency
  // stored as 0.1f reads as 0.10000000149011612.
  return latency ? to_python(static_cast<double>(*latency)) : none();
}
Ref chunk_final(PyObject* self) { return to_python_bool(chunk_of(self).is_final); }
Ref chunk_repr(PyObject* self) {
  const ChunkValue& c = chunk_of(self);
  // Only the number of samples is printed, to keep the text short. A chunk of 480 samples with no
  // rate gives `VcChunk(samples=480 f32, is_final=false, sample_rate=None)`.
  return to_python(std::string_view("VcChunk(samples=" + std::to_string(c.samples.size()) + " f32, is_final=" +
                                    (c.is_final ? "true" : "false") + ", sample_rate=" +
                                    (c.sample_rate ? "Some(" + std::to_string(*c.sample_rate) + ")" : std::string("None")) +
                                    ")"));
}

const ClassSpec& chunk_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<ChunkValue>(
        "VcChunk",
        "A single PCM audio chunk of a conversion.\n\n"
        "Each chunk owns its sample buffer; concatenating the chunks in arrival order reconstructs the\n"
        "whole converted utterance.");
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<chunk_repr>)});
    s.properties = {
        property<chunk_samples>("samples", "32-bit float PCM samples in `[-1.0, 1.0]` at the target voice's sample rate, mono."),
        property<chunk_count>("sample_count", "Number of f32 PCM samples carried by this chunk."),
        property<chunk_rate>("sample_rate", "Sample rate of `samples`, when the backend set it."),
        property<chunk_latency>("latency_seconds", "Time from the start of the call to this chunk, when measured."),
        property<chunk_final>("is_final", "Whether this chunk is the last of its conversion call.")};
    using namespace stub;
    s.stub = {attr("samples", list(floating())), attr("sample_count", integer()), attr("sample_rate", optional(integer())),
              attr("latency_seconds", optional(floating())), attr("is_final", boolean()), method("__repr__", {}, str())};
    return s;
  }();
  return spec;
}

// ---- VcStream ----

struct Pending {
  // The first phase: the arguments of `stream_convert_pcm` are stored and the backend has not been
  // asked for anything yet. The first `__anext__` uses them to open the stream.
  std::string voice_id;
  // Emptied when the samples are moved out to the backend. Pending with no input therefore means
  // that an attempt to open the stream has already taken them.
  std::optional<std::vector<float>> input;
  std::shared_ptr<audio::VoiceConversionBackend> backend;
};
struct Running {
  // The open backend stream, from which each step pulls one chunk. It is destroyed when the phase
  // changes to Exhausted.
  audio::StreamPtr<audio::AudioChunk> stream;
};
// The last phase, entered at the end of the stream and after any error from the backend. No step
// leaves it, which makes the stream single-pass.
struct Exhausted {};
using StreamPhase = std::variant<Pending, Running, Exhausted>;

struct StreamValue {
  // Shared between the Python object and the steps in flight, so a step that is still running
  // keeps the mutex and phase alive even if the VcStream itself is collected.
  std::shared_ptr<rt::Mutex<StreamPhase>> state;
};

// Started on the caller's thread (`into_awaitable`), so that each `__anext__` takes its place in the
// lock's line when it is called and concurrent calls get the chunks in call order; the conversion itself
// then goes on on the runtime.
rt::Task<audio::AudioChunk> stream_step(std::shared_ptr<rt::Mutex<StreamPhase>> state) {
  // The guard lives in the coroutine frame and is held until the step ends, across every wait
  // below. Two steps therefore can't both open the backend stream or call `next()` on it at the
  // same time.
  auto phase = co_await state->lock();
  // The lock is requested before this yield and stays held through it, so leaving the caller's
  // thread does not cost the call its place in line. Yielding first would let concurrent calls
  // reach the lock in another order.
  co_await rt::yield_now();
  // A first step passes through both this block and the next one: it opens the stream and then
  // pulls a chunk from it. Later steps find Running and start at the second block.
  if (auto* pending = std::get_if<Pending>(&*phase)) {
    // The phase is still Pending here only if an earlier step took the input and then ended
    // without reaching either assignment below, for example because its coroutine was destroyed
    // while waiting. The samples are gone, so the stream can't be opened again.
    if (!pending->input) throw VcStreamMisuse("vc stream input PCM already consumed");
    std::vector<float> input = std::move(*pending->input);
    // A moved-from vector still leaves the optional engaged, so the explicit reset is what makes
    // the check above work.
    pending->input.reset();
    // Assigning a new phase destroys the Pending value and leaves `pending` dangling. The backend
    // and the voice are copied into locals, and `pending` must not be used after the assignments
    // below.
    auto backend = pending->backend;
    std::string voice = pending->voice_id;
    audio::StreamPtr<audio::AudioChunk> stream;
    try {
      // The result goes into a local first, so the phase becomes Running only once there is a
      // stream to hold.
      stream = co_await backend->stream_convert_pcm(std::move(input), std::move(voice));
    } catch (...) {
      *phase = Exhausted{};
      // The caller that hit the failure gets the original error. Later calls find Exhausted and
      // get StopAsyncIteration, not a second attempt.
      throw;
    }
    *phase = Running{std::move(stream)};
  }
  // The phase is looked up again, because the block above may just have replaced Pending with
  // Running.
  if (auto* running = std::get_if<Running>(&*phase)) {
    std::optional<audio::AudioChunk> chunk;
    try {
      // An empty optional means the backend stream has ended, while a chunk without samples is
      // still a chunk and is handed on to Python.
      chunk = co_await running->stream->next();
    } catch (...) {
      *phase = Exhausted{};
      // An error in the middle also closes the stream: chunks already delivered stay valid, this
      // call raises, and the following calls report the end.
      throw;
    }
    // Returning here leaves the phase at Running for the next call. With a stream of two chunks,
    // calls one and two return here, call three gets the empty optional and falls through to the
    // end below, and call four goes straight there.
    if (chunk) co_return std::move(*chunk);
    *phase = Exhausted{};
  }
  // Reached both by the step that discovers the end and by each step after it, so repeated calls
  // keep raising StopAsyncIteration.
  if (std::holds_alternative<Exhausted>(*phase)) throw VcStreamEnd();
  // Each of the three phases has returned or thrown by now. What remains is a variant left without
  // a value by an assignment that threw.
  throw VcStreamMisuse("vc stream in inconsistent state");
}

// Runs on the result of `stream_step` and makes the Python object, so it needs the interpreter
// lock, which the step itself must not assume. The samples are moved, not copied, into the new
// value.
Ref chunk_to_py(audio::AudioChunk chunk) {
  auto value = std::make_shared<ChunkValue>();
  value->samples = std::move(chunk.samples);
  value->latency_seconds = chunk.latency_seconds;
  value->is_final = false;
  return wrap(vc_chunk_type.get(), std::move(value));
}

Ref stream_anext(PyObject* self) {
  // The state pointer is copied into the coroutine, which then no longer depends on `self`.
  // `into_awaitable` is used here and not `into_future`, because the order of the chunks relies on
  // the step starting during this call.
  return into_awaitable(stream_step(reinterpret_cast<Instance<StreamValue>*>(self)->value->state), &chunk_to_py);
}
// Returns the same object with a new reference, so two `async for` loops over one VcStream share
// its phase and divide the chunks between them.
Ref stream_aiter(PyObject* self) { return Ref::borrow(self); }
Ref stream_repr(PyObject*) { return to_python(std::string_view("VcStream(...)")); }

const ClassSpec& stream_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<StreamValue>(
        "VcStream",
        "Asynchronous iterator over streamed `VcChunk` emissions.\n\n"
        "Each ``__anext__`` resolves to a fresh chunk of converted samples at the target voice's sample\n"
        "rate; when the backend stream ends the next call raises StopAsyncIteration. Single-pass: once\n"
        "exhausted it stays exhausted.");
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    // Asynchronous iteration is looked up through these type slots: `async for` calls `am_aiter`
    // once and then `am_anext` for each item until StopAsyncIteration.
    s.slots.push_back({Py_am_aiter, reinterpret_cast<void*>(&unary_entry<stream_aiter>)});
    s.slots.push_back({Py_am_anext, reinterpret_cast<void*>(&unary_entry<stream_anext>)});
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<stream_repr>)});
    using namespace stub;
    s.stub = {method("__aiter__", {}, own("VcStream")), method("__anext__", {}, awaitable(own("VcChunk"))),
              method("__repr__", {}, str())};
    return s;
  }();
  return spec;
}

// ---- VcModel ----

struct ModelValue {
  std::string id;
  std::shared_ptr<audio::VoiceConversionBackend> backend;
};

std::shared_ptr<audio::VoiceConversionBackend> backend_of(PyObject* self) {
  // Returns a shared copy, so that a task started from a method keeps the backend alive after the
  // VcModel is gone.
  return reinterpret_cast<Instance<ModelValue>*>(self)->value->backend;
}

// Both parameters are optional and keyword-only, matching the text signature `rvc(*,
// voice_dir=None, device=None)`.
constexpr Param kRvcParams[] = {{"voice_dir", false, true}, {"device", false, true}};
constexpr Signature kRvcSignature("rvc", kRvcParams);

Ref model_rvc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The indexes into `bound` follow the order of `kRvcParams`, not the order in which the caller
  // wrote the keywords. Reordering the array means changing the indexes too.
  const Bound<2> bound = bind<2>(kRvcSignature, args, nargs, kwnames);
  return rvc_model_from(bound[0], bound[1], std::nullopt);
}

Ref model_id(PyObject* self) { return to_python(std::string_view(reinterpret_cast<Instance<ModelValue>*>(self)->value->id)); }
Ref model_repr(PyObject* self) {
  return to_python(std::string_view("VcModel(id=" + codec::debug_quoted(reinterpret_cast<Instance<ModelValue>*>(self)->value->id) + ")"));
}

// The parameters are taken by value because a coroutine outlives the call that creates it. The
// frame then owns the backend and the path until the awaited conversion has finished; reference
// parameters would dangle once `model_convert` returns.
rt::Task<std::vector<std::uint8_t>> convert_body(std::shared_ptr<audio::VoiceConversionBackend> backend,
                                                 std::string path, std::string voice) {
  co_return co_await backend->convert_voice(path, std::move(voice));
}
constexpr Param kConvertParams[] = {{"input_audio_path"}, {"target_voice_id"}};
constexpr Signature kConvertSignature("convert_voice", kConvertParams);
Ref model_convert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kConvertSignature, args, nargs, kwnames);
  // Both arguments are converted before the task is made, so a wrong type raises at the call
  // itself and not when the result is awaited. It also means the task touches no Python objects.
  std::string path = extract_fs_path(bound[0], {nullptr, "input_audio_path"});
  std::string voice = extract_string(bound[1], {nullptr, "target_voice_id"});
  // This function creates a Python object, so it has to run with the interpreter lock held.
  // `PyBytes_FromStringAndSize` copies the data, so `wav` may be freed afterwards.
  return into_future(convert_body(backend_of(self), std::move(path), std::move(voice)), [](std::vector<std::uint8_t> wav) {
    return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(wav.data()), static_cast<Py_ssize_t>(wav.size())));
  });
}

rt::Task<std::vector<audio::TargetVoice>> list_body(std::shared_ptr<audio::VoiceConversionBackend> backend) {
  co_return co_await backend->list_target_voices();
}
Ref model_list(PyObject* self) {
  return into_future(list_body(backend_of(self)), [](std::vector<audio::TargetVoice> voices) {
    // `PyList_Append` takes its own reference, so `item` can release its own at the end of each
    // pass. If an append fails, the exception drops the partly built list. No voices gives an
    // empty list, not None.
    Ref list = checked(PyList_New(0));
    for (audio::TargetVoice& voice : voices) {
      Ref item = wrap(target_voice_type.get(), std::make_shared<audio::TargetVoice>(std::move(voice)));
      if (PyList_Append(list.get(), item.get()) < 0) throw_python_error();
    }
    return list;
  });
}

// As in `convert_body`, the frame owns its arguments. `path` is passed as an lvalue and so stays
// in the frame during the call, while `voice` is given away.
rt::Task<void> register_body(std::shared_ptr<audio::VoiceConversionBackend> backend, std::string voice, std::string path) {
  co_await backend->register_target_voice(std::move(voice), path);
}
constexpr Param kRegisterParams[] = {{"voice_id"}, {"reference_audio_path"}};
constexpr Signature kRegisterSignature("register_target_voice", kRegisterParams);
Ref model_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kRegisterSignature, args, nargs, kwnames);
  std::string voice = extract_string(bound[0], {nullptr, "voice_id"});
  std::string path = extract_fs_path(bound[1], {nullptr, "reference_audio_path"});
  return into_future(register_body(backend_of(self), std::move(voice), std::move(path)), [] { return none(); });
}

constexpr Param kStreamParams[] = {{"input_pcm"}, {"target_voice_id"}};
constexpr Signature kStreamSignature("stream_convert_pcm", kStreamParams);
Ref model_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kStreamSignature, args, nargs, kwnames);
  // The samples are copied into a vector during this call, so changing the Python sequence
  // afterwards does not affect the conversion. A value that can't be converted raises here, before
  // a stream exists.
  std::vector<float> input = PyConv<std::vector<float>>::from_py(bound[0], {nullptr, "input_pcm"});
  std::string voice = extract_string(bound[1], {nullptr, "target_voice_id"});
  // Nothing is sent to the backend yet, so errors such as an unknown voice show up at the first
  // `__anext__`. Every call makes its own mutex and phase, and streams from one model do not wait
  // on each other's lock.
  auto state = std::make_shared<rt::Mutex<StreamPhase>>(Pending{std::move(voice), std::move(input), backend_of(self)});
  return wrap(vc_stream_type.get(), std::make_shared<StreamValue>(StreamValue{std::move(state)}));
}

const ClassSpec& model_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = engine_instance_spec<ModelValue>(
        "VcModel",
        "An opaque handle around a voice-conversion backend.\n\n"
        "Built by static factories (currently `VcModel.rvc`), with no public constructor; cheap to copy.\n"
        "The backend's weights are downloaded lazily on the first `convert_voice` or `stream_convert_pcm`.");
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<model_repr>)});
    s.properties = {property<model_id>("id", "Stable backend identifier (e.g. `\"rvc\"`).")};
    // In each text, the first line and the `--` line after it follow CPython's convention: they
    // become `__text_signature__`, and the rest becomes `__doc__`. `$self` marks the bound
    // argument, which the static `rvc` does not have.
    s.methods = {
        static_method<model_rvc>("rvc", "rvc(*, voice_dir=None, device=None)\n--\n\n"
                                        "The RVC backend. `voice_dir` (kept for the rest of the process) replaces\n"
                                        "$PLOVEN_RVC_VOICE_DIR as the directory of prepared voices."),
        method<model_convert>("convert_voice",
                              "convert_voice($self, input_audio_path, target_voice_id)\n--\n\n"
                              "Convert a source utterance on disk into the voice of a previously registered target\n"
                              "speaker; resolves to the bytes of a mono 16-bit PCM WAV file at the voice's rate."),
        noargs_method<model_list>("list_target_voices",
                                  "list_target_voices($self)\n--\n\n"
                                  "List the target voices the active backend can currently render."),
        method<model_register>("register_target_voice",
                               "register_target_voice($self, voice_id, reference_audio_path)\n--\n\n"
                               "Register a new target voice with the active backend, using `reference_audio_path`\n"
                               "as the speaker-embedding source. The RVC backend refuses: its voice profiles are\n"
                               "placed under the voice directory ahead of time."),
        method<model_stream>("stream_convert_pcm",
                             "stream_convert_pcm($self, input_pcm, target_voice_id)\n--\n\n"
                             "Stream the conversion of 16 kHz mono samples; returns a `VcStream`.")};
    using namespace stub;
    // The accepted path types differ: `voice_dir` also takes bytes and bytes paths, since it goes
    // through `extract_path_like`, while the two audio paths go through `extract_fs_path` and are
    // typed as str or str paths.
    s.stub = {attr("id", str()),
              method("rvc", {{"voice_dir", optional(union_of({str(), bytes(), stub::Type{"os.PathLike[builtins.str]", {"os"}},
                                                      stub::Type{"os.PathLike[builtins.bytes]", {"os"}}}))},
                             {"device", optional(own("Device"))}},
                     own("VcModel")),
              method("convert_voice", {{"input_audio_path", union_of({str(), stub::Type{"os.PathLike[builtins.str]", {"os"}}})},
                                       {"target_voice_id", str()}},
                     awaitable(bytes())),
              method("list_target_voices", {}, awaitable(list(own("TargetVoice")))),
              method("register_target_voice", {{"voice_id", str()},
                                               {"reference_audio_path", union_of({str(), stub::Type{"os.PathLike[builtins.str]", {"os"}}})}},
                     awaitable(none_type())),
              method("stream_convert_pcm", {{"input_pcm", sequence(floating())}, {"target_voice_id", str()}},
                     own("VcStream")),
              method("__repr__", {}, str())};
    return s;
  }();
  return spec;
}

/// The Python class of a voice-conversion failure (the kind of one of the Vc family).
PyObject* vc_exception_type(audio::AudioError::Kind kind) {
  using Kind = audio::AudioError::Kind;
  // The caller has already checked `is_vc()`, so the default stands for I/O errors. A kind added
  // to the Vc family would also land there, as OSError, until it gets a case of its own.
  switch (kind) {
    case Kind::Unavailable:
    case Kind::Unsupported: return exc::UnsupportedError.get();
    case Kind::Load:
    case Kind::Run: return exc::RvcError.get();
    case Kind::VoiceNotFound: return PyExc_ValueError;
    default: return PyExc_OSError;  // Io
  }
}

}  // namespace

// Each slot is given the address of a spec function and not a finished spec, so the specs can
// remain function-local statics.
TypeSlot vc_model_type(&model_spec);
TypeSlot vc_stream_type(&stream_spec);
TypeSlot vc_chunk_type(&chunk_spec);
TypeSlot target_voice_type(&target_voice_spec);

Ref rvc_model_from(PyObject* voice_dir_arg, PyObject* device, std::optional<model_cache::hub::HubConfig> hub) {
  std::optional<std::string> voice_dir;
  // A missing argument (null) and an explicit None mean the same here: the voice directory set
  // earlier, if any, is left alone.
  if (voice_dir_arg != nullptr && voice_dir_arg != Py_None) voice_dir = extract_path_like(voice_dir_arg, {nullptr, "voice_dir"});
  // The device is checked and has no further effect: the backend runs on the CPU.
  if (device != nullptr && device != Py_None) device_type.value_of(device, {nullptr, "device"});
  if (voice_dir) {
    // A Python str may contain NUL, but C file functions stop at it, so `a\0b` would be opened as
    // `a`.
    if (voice_dir->find('\0') != std::string::npos) {
      PyErr_SetString(PyExc_ValueError, "voice_dir must not contain a NUL character");
      throw_python_error();
    }
    // This changes a process-wide setting, so it comes after the path and device checks. A call
    // refused by one of them leaves the earlier directory in place.
    audio::vc::set_voice_dir(*voice_dir);
  }
  return wrap(vc_model_type.get(),
              std::make_shared<ModelValue>(ModelValue{"rvc", audio::vc::RvcBackend::create(std::move(hub))}));
}

void add_vc_entries(PyObject* module) {
  module_add_classes(module, {&vc_chunk_type, &target_voice_type, &vc_model_type, &vc_stream_type});
}

void register_vc_error_conversion() {
  // Returning true means that a Python exception has been set. False means the error is of another
  // kind and nothing was set, so every branch that returns true must set one first.
  register_error_converter([](const std::exception& error) {
    // AudioError also covers failures outside voice conversion. Without the `is_vc()` test these
    // would be taken here and fall to the OSError default.
    if (const auto* vc = dynamic_cast<const audio::AudioError*>(&error); vc != nullptr && vc->is_vc()) {
      set_error_text(vc_exception_type(vc->kind()), error_message(*vc));
      return true;
    }
    if (dynamic_cast<const VcStreamEnd*>(&error) != nullptr) {
      PyErr_SetString(PyExc_StopAsyncIteration, "vc stream exhausted");
      return true;
    }
    if (dynamic_cast<const VcStreamMisuse*>(&error) != nullptr) {
      set_error_text(PyExc_RuntimeError, error_message(error));
      return true;
    }
    return false;
  });
}

}  // namespace ploven::py
