#pragma once
// The Python classes of the local audio engines: speech recognition through whisper.cpp
// (`WhisperCppProvider`, the `Transcription` factories), the faster-whisper backend with its
// configuration and the type-erased `SttBackendHandle`, local speech synthesis (`TtsProvider`,
// `TtsBackendHandle`, the Spark backend and its configuration), and voice conversion (`VcModel`,
// `VcStream`, `VcChunk`, `TargetVoice`). Speech recognition lives in speech_recognition.cpp, speech
// synthesis in speech_synthesis.cpp, what they share in audio.cpp.
// Interpreter lock held.

#include <memory>
#include <optional>

#include "audio/backend.h"
#include "audio/stt/stt.h"
#include "model-cache/hub/hub.h"
#include "python/bind/class.h"
#include "python/lifecycle_methods.h"

namespace ploven::audio {
class TtsPackage;
}  // namespace ploven::audio

namespace ploven::py {

extern TypeSlot whisper_cpp_provider_type;
extern TypeSlot tts_provider_type;
extern TypeSlot transcription_type;
extern TypeSlot stt_backend_handle_type;
extern TypeSlot faster_whisper_config_type;
extern TypeSlot faster_whisper_backend_type;
extern TypeSlot tts_backend_handle_type;
extern TypeSlot vc_model_type;
extern TypeSlot vc_stream_type;
extern TypeSlot vc_chunk_type;
extern TypeSlot target_voice_type;

/// The `load`, `unload` and `is_loaded` texts of the type-erased backend handles.
extern const LifecycleDocs backend_handle_lifecycle_docs;

/// The dict of a finished piece of audio: "bytes" (bytes), "format", "sample_rate", "channels" and,
/// only when known, "duration_seconds". A value that cannot be encoded raises ValueError.
Ref audio_output_to_py(const audio::AudioOutput& output);

/// The stub records of a model-bundle configuration class: its constructor
/// `(model_id=None, model_dir=None, revision=None)`, the three attributes and `__repr__`.
stub::Records bundle_config_stub();

/// A `TtsBackendHandle` over `backend`. The speech backends of this build have no Python class that
/// makes one (their engines are not built); the test hooks do.
Ref tts_backend_handle_over(std::shared_ptr<audio::TtsBackend> backend);

/// A `TtsProvider` built as its constructor builds one from `options` (None: the defaults), over the
/// speech package `package` instead of this build's own. For the test hooks (a stand-in package).
Ref tts_provider_over(PyObject* options, std::shared_ptr<audio::TtsPackage> package);

/// An `SttBackendHandle` over `backend`, for the test hooks (a backend over a scripted generator).
Ref stt_backend_handle_over(std::shared_ptr<audio::SttBackend> backend);

/// A `WhisperCppProvider` whose transcriptions use `threads` threads (0: the default), built as its
/// constructor builds one from `options` (None: the defaults). For the test hooks.
Ref whisper_cpp_provider_with_threads(PyObject* options, int threads);

/// Adds `Transcription`.
void add_transcription_entry(PyObject* module);
/// Adds `WhisperCppProvider` and `TtsProvider`.
void add_audio_provider_entries(PyObject* module);
/// Adds `SttBackendHandle`, `FasterWhisperBackend`, `FasterWhisperConfig` and `TtsBackendHandle`.
void add_audio_backend_entries(PyObject* module);
/// Adds `SparkTtsBackend` and `SparkTtsConfig` (spark_tts.cpp).
void add_spark_tts_entries(PyObject* module);

/// Adds `VcChunk`, `TargetVoice`, `VcModel` and `VcStream`.
void add_vc_entries(PyObject* module);
/// `VcModel.rvc` from its argument values (nullptr or None: not given), its shared models fetched by a
/// hub client with `hub` (absent: the user's defaults). For the factory and the test hooks.
Ref rvc_model_from(PyObject* voice_dir, PyObject* device, std::optional<model_cache::hub::HubConfig> hub);
/// Registers the conversion of voice-conversion errors and of a VcStream's end. Module set-up.
void register_vc_error_conversion();

}  // namespace ploven::py
