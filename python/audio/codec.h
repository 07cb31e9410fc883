#pragma once
// The Python face of the neural audio codec: `CodecBackendHandle`, a type-erased handle over any
// `audio::CodecBackend` (the build has one, DAC at 44.1 kHz, made by `CodecBackendHandle.dac()`).
// Interpreter lock held.

#include <memory>

#include "audio/backend.h"
#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot codec_backend_handle_type;

/// A `CodecBackendHandle` over `backend` (the test hooks make one over a codec with other settings).
Ref codec_backend_handle_over(std::shared_ptr<audio::CodecBackend> backend);

/// Adds `CodecBackendHandle`.
void add_codec_backend_entries(PyObject* module);

}  // namespace ploven::py
