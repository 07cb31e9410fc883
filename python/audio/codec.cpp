// `CodecBackendHandle`: the arguments are converted on the calling thread; the bodies run on the shared
// runtime, and the codec runs its network on the blocking pool. A codec error reaches Python as the
// ProviderError of the provider "codec" with the error's text.

#include "python/audio/codec.h"

#include <string>
#include <vector>

#include "audio/codec/dac.h"
#include "platform/error/error.h"
#include "python/argument_checks.h"
#include "python/bind/asyncio.h"
#include "python/bind/error.h"
#include "python/class_methods.h"
#include "python/registry.h"
#include "python/types/record.h"

namespace ploven::py {

namespace {

// The value inside a Python handle. Ownership is shared, so a running task can keep the codec
// after the handle itself is gone.
struct CodecHandle {
  std::shared_ptr<audio::CodecBackend> backend;
};

// Returns a copy of the pointer, not a reference, because the copy travels into a task that may
// outlive `self`. The cast is unchecked: `self` must be a `CodecBackendHandle`, which the method
// descriptor sees to.
std::shared_ptr<audio::CodecBackend> codec_of(PyObject* self) {
  return reinterpret_cast<Instance<CodecHandle>*>(self)->value->backend;
}

/// Raises the pending exception; a TypeError becomes the argument error for `samples`, which names the
/// argument and keeps the TypeError as its `__cause__`.
[[noreturn]] void throw_samples_error() {
  // An error of another type, such as a ValueError raised by an item's `__float__`, goes on
  // unchanged.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
  // The first TypeError is taken out before the new one is set, since its text goes into the new
  // message and it is then attached as the cause.
  const PythonError cause = PythonError::fetch();
  PyErr_Format(PyExc_TypeError, "argument 'samples': %s", cause.what());
  attach_cause(cause);
  throw_python_error();
}

/// A sequence (not a str) of numbers, each through float() and narrowed to 32 bits. TypeErrors name
/// `samples` and carry the conversion's own error as their cause.
std::vector<float> samples_argument(PyObject* value) {
  // A str passes the sequence check below, so it has to be refused before that.
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    throw_samples_error();
  }
  if (!PySequence_Check(value)) {
    if (value == Py_None) {
      PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'Sequence'");
    } else {
      PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'Sequence'", Py_TYPE(value)->tp_name);
    }
    throw_samples_error();
  }
  std::vector<float> out;
  // The length only reserves room; a sequence that cannot tell it is read all the same.
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) {
    clear_error_for_fallback();
  } else {
    out.reserve(static_cast<std::size_t>(size));
  }
  // Exact lists and tuples are read by index. A subclass may define its own `__iter__`, so it
  // takes the iterator path below, as other sequences do.
  if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
    Ref items = checked(PySequence_Fast(value, "expected a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    PyObject** raw = PySequence_Fast_ITEMS(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = raw[i];
      const double number = PyFloat_CheckExact(item) ? PyFloat_AS_DOUBLE(item) : PyFloat_AsDouble(item);
      // -1.0 is both a legal sample and the error mark of `PyFloat_AsDouble`, so the pending error
      // decides: a list [-1.0, 0.5] converts to two samples.
      if (number == -1.0 && PyErr_Occurred()) throw_samples_error();
      out.push_back(static_cast<float>(number));
    }
    return out;
  }
  Ref iterator = Ref::steal(PyObject_GetIter(value));
  if (!iterator) throw_samples_error();
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    const double number = PyFloat_AsDouble(item.get());
    if (number == -1.0 && PyErr_Occurred()) throw_samples_error();
    out.push_back(static_cast<float>(number));
  }
  // `PyIter_Next` gives null at the end and on failure alike. Without this check an iterator that
  // raised halfway would pass as a shorter buffer.
  if (PyErr_Occurred()) throw_samples_error();
  return out;
}

/// A sequence (not a str) of ints from 0 to 4294967295. TypeErrors name `tokens`.
std::vector<std::uint32_t> tokens_argument(PyObject* value) {
  std::vector<Ref> items = extract_sequence(value, {nullptr, "tokens"});
  std::vector<std::uint32_t> out;
  out.reserve(items.size());
  // An item of the wrong type is reported under the name of the whole argument. 4294967295 is
  // accepted, while 4294967296 or -1 raises OverflowError, which does not name `tokens`.
  for (const Ref& item : items) out.push_back(u32_argument(item.get(), "tokens"));
  return out;
}

// The parameters are taken by value so that they live in the coroutine's frame; the caller's
// locals are gone by the time the network runs.
rt::Task<std::vector<std::uint32_t>> encode_body(std::shared_ptr<audio::CodecBackend> codec, std::vector<float> samples,
                                                 std::uint32_t sample_rate) {
  try {
    co_return co_await codec->encode_pcm(std::move(samples), sample_rate);
  } catch (const audio::AudioError& error) {
    // Only the codec's own failures are reworded; another audio error is rethrown as it was.
    if (!error.is_dac()) throw;
    throw ServiceError::provider("codec", error.what());
  }
}

// The counterpart of `encode_body`, with the same ownership and the same error rule.
rt::Task<std::vector<float>> decode_body(std::shared_ptr<audio::CodecBackend> codec, std::vector<std::uint32_t> tokens,
                                         std::size_t num_codebooks) {
  try {
    co_return co_await codec->decode_tokens(std::move(tokens), num_codebooks);
  } catch (const audio::AudioError& error) {
    if (!error.is_dac()) throw;
    throw ServiceError::provider("codec", error.what());
  }
}

constexpr Param kEncodeParams[] = {{"samples"}, {"sample_rate"}};
constexpr Signature kEncodeSignature("encode_pcm", kEncodeParams);

// Both arguments are converted before the task is made, so a bad argument raises from the call
// itself and not from the awaitable.
Ref codec_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kEncodeSignature, args, nargs, kwnames);
  std::vector<float> samples = samples_argument(bound[0]);
  // `u32_argument` would take any object with `__index__`; this check narrows that to int and its
  // subclasses, so True passes and counts as 1.
  if (!PyLong_Check(bound[1])) throw_not_instance("sample_rate", "int", bound[1]);
  const std::uint32_t sample_rate = u32_argument(bound[1], "sample_rate");
  // The lambda builds the Python list from the tokens once the body has finished, which keeps
  // Python objects out of the body.
  return into_future(encode_body(codec_of(self), std::move(samples), sample_rate),
                     [](const std::vector<std::uint32_t>& tokens) {
                       return PyConv<std::vector<std::uint32_t>>::to_py(tokens);
                     });
}

constexpr Param kDecodeParams[] = {{"tokens"}, {"num_codebooks"}};
constexpr Signature kDecodeSignature("decode_tokens", kDecodeParams);

Ref codec_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kDecodeSignature, args, nargs, kwnames);
  std::vector<std::uint32_t> tokens = tokens_argument(bound[0]);
  if (!PyLong_Check(bound[1])) throw_not_instance("num_codebooks", "int", bound[1]);
  // Read as 64 bits, so the cast to `size_t` below loses nothing where that type is 64 bits wide.
  // The value's meaning is left to the codec.
  const std::uint64_t num_codebooks = u64_argument(bound[1], "num_codebooks");
  return into_future(decode_body(codec_of(self), std::move(tokens), static_cast<std::size_t>(num_codebooks)),
                     [](const std::vector<float>& samples) { return PyConv<std::vector<float>>::to_py(samples); });
}

// Each call makes a codec of its own, so two handles from `dac()` share no loaded model. The class
// argument is ignored, hence a call through a subclass still gives a plain `CodecBackendHandle`.
Ref codec_dac(PyObject*) { return codec_backend_handle_over(std::make_shared<audio::DacCodec>()); }

const ClassSpec& codec_handle_spec() {
  // Built by the first call and kept for the process, so the returned reference stays valid.
  static const ClassSpec spec = [] {
    ClassSpec s = engine_instance_spec<CodecHandle>(
        "CodecBackendHandle",
        "Type-erased neural-audio-codec backend handle.\n\n"
        "Wraps a shared codec backend and forwards ``encode_pcm`` and ``decode_tokens`` to it. Made from a\n"
        "concrete codec backend, for example with the ``dac`` class method.");
    PyMethodDef dac = class_noargs_method<codec_dac>(
        "dac",
        "dac($cls)\n--\n\nBuild a handle backed by the DAC (Descript Audio Codec) backend at 44.1 kHz.\n\n"
        "The model is fetched from the hub and loaded by the first encode or decode.");
    s.methods = {
        dac,
        method<codec_encode>("encode_pcm",
                             "encode_pcm($self, samples, sample_rate)\n--\n\n"
                             "Encode a mono PCM ``samples`` buffer at ``sample_rate`` into a flat row-major token\n"
                             "stream: the tokens of codebook 0 in frame order, then those of codebook 1, and so on."),
        method<codec_decode>("decode_tokens",
                             "decode_tokens($self, tokens, num_codebooks)\n--\n\n"
                             "Decode a flat row-major ``tokens`` stream with ``num_codebooks`` codebooks back into\n"
                             "a mono PCM buffer."),
    };
    using namespace stub;
    // These records repeat the method table by hand; a method added or changed above needs its
    // record changed here too.
    s.stub = {method("dac", {}, own("CodecBackendHandle")),
              method("encode_pcm", {{"samples", sequence(floating())}, {"sample_rate", integer()}},
                     awaitable(list(integer()))),
              method("decode_tokens", {{"tokens", sequence(integer())}, {"num_codebooks", integer()}},
                     awaitable(list(floating())))};
    return s;
  }();
  return spec;
}

}  // namespace

// Defined outside the unnamed namespace because the header declares it for other translation
// units.
TypeSlot codec_backend_handle_type(&codec_handle_spec);

// `backend` must not be null: the method bodies call through it without a check.
Ref codec_backend_handle_over(std::shared_ptr<audio::CodecBackend> backend) {
  return wrap(codec_backend_handle_type.get(), std::make_shared<CodecHandle>(CodecHandle{std::move(backend)}));
}

void add_codec_backend_entries(PyObject* module) { module_add_class(module, codec_backend_handle_type); }

}  // namespace ploven::py
