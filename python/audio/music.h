#pragma once
// The Python classes of local music and sound generation: `MusicModel` (MusicGen, AudioGen, Stable
// Audio), `MusicStream`, `MusicChunk` and the type-erased `MusicBackendHandle`. Interpreter lock held.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "audio/backend.h"
#include "audio/music/stable_audio_network.h"
#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot music_model_type;
extern TypeSlot music_stream_type;
extern TypeSlot music_chunk_type;
extern TypeSlot music_backend_handle_type;

/// A `MusicModel` over `backend` (for the factories and the test hooks).
Ref music_model_over(std::string id, std::shared_ptr<audio::MusicBackend> backend, std::uint32_t sample_rate);

/// The awaitable of `MusicModel.stable_audio` from its argument values; `checkpoint` and `architecture`
/// are the test hooks' local file and tiny shapes (none: the variant's repository, the published shapes).
Ref stable_audio_model_from(PyObject* variant, PyObject* tokenizer_path, PyObject* dtype,
                            std::optional<std::filesystem::path> checkpoint,
                            std::optional<audio::stable_audio::Architecture> architecture);

/// Adds `MusicModel`, `MusicStream`, `MusicChunk` and `MusicBackendHandle`.
void add_music_entries(PyObject* module);

/// The conversion of the music classes' exceptions (RuntimeError, ValueError, StopAsyncIteration with
/// their texts) raised from engine tasks.
void register_music_error_conversion();

}  // namespace ploven::py
