// What the local audio classes share: the dict of a finished piece of audio, the stub records of a
// model-bundle configuration, the lifecycle texts of the backend handles, and the module entries of the
// audio providers and backends (speech_recognition.cpp, speech_synthesis.cpp).

#include "python/audio/audio.h"

#include <cstdint>

#include "python/add_classes.h"
#include "python/bind/asyncio.h"
#include "python/convert.h"
#include "python/dict_items.h"
#include "python/registry.h"

namespace ploven::py {

// Each text opens with a signature closed by `--` and a blank line, which CPython splits off as
// `__text_signature__`; otherwise it would show up in the docstring.
const LifecycleDocs backend_handle_lifecycle_docs{
    .load = "load($self)\n--\n\nLoad the wrapped backend's weights.",
    .unload = "unload($self)\n--\n\nUnload the wrapped backend, freeing its weights.",
    .is_loaded = "is_loaded($self)\n--\n\nWhether the wrapped backend is loaded and ready.",
};

stub::Records bundle_config_stub() {
  using namespace stub;
  // The constructor takes None for `model_id`, yet the attribute is a plain str, so a class using
  // these records has to fill in an id of its own.
  return {constructor({{"model_id", optional(str())}, {"model_dir", optional(str())}, {"revision", optional(str())}}),
          attr("model_id", str()),
          attr("model_dir", optional(str())),
          attr("revision", optional(str())),
          method("__repr__", {}, str())};
}

Ref audio_output_to_py(const audio::AudioOutput& output) {
  try {
    Ref dict = checked(PyDict_New());
    // The bytes object copies the audio, so the dict does not depend on `output` after the return.
    set_item(dict.get(), "bytes",
             checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(output.bytes.data()),
                                               static_cast<Py_ssize_t>(output.bytes.size()))));
    set_item(dict.get(), "format", to_python(audio::audio_format_text(output.format)));
    set_item(dict.get(), "sample_rate", to_python(std::uint64_t{output.sample_rate}));
    set_item(dict.get(), "channels", to_python(std::uint64_t{output.channels}));
    // An unknown duration leaves the key out instead of setting it to None, so a reader has to
    // test for the key.
    if (output.duration_seconds) {
      set_item(dict.get(), "duration_seconds", to_python(static_cast<double>(*output.duration_seconds)));
    }
    return dict;
  } catch (const PythonError& error) {
    // A Python error from building the dict becomes a ValueError with the first error's text after
    // the prefix; C++ exceptions of other types pass through.
    set_error_text(PyExc_ValueError, ("failed to encode result: " + std::string(error.what())));
    throw_python_error();
  }
}

void add_audio_provider_entries(PyObject* module) {
  module_add_class(module, whisper_cpp_provider_type);
  module_add_class(module, tts_provider_type);
}

void add_audio_backend_entries(PyObject* module) {
  module_add_classes(module, {&stt_backend_handle_type, &faster_whisper_backend_type, &faster_whisper_config_type,
                              &tts_backend_handle_type});
}

}  // namespace ploven::py
