#pragma once
// How the heavy work of a music backend, on the blocking pool, reports its failures.

#include "audio/error.h"
#include "platform/runtime/backend_frame.h"

namespace ploven::audio::music {

/// The failure policy of the music backends' blocking jobs (rt::on_blocking_pool_as, a frame's `run`): a
/// music failure (the Music family of AudioError), or a generation its observer stopped, passes as it is;
/// a cancellation stays one; any other failure of the job becomes MusicBackend "blocking task join
/// failed: ...".
inline constexpr rt::Failures<AudioError> kBlockingFailures{
    &AudioError::music_backend, "blocking task join failed: ",
    [](const AudioError& error) { return error.is_music() || error.family() == AudioError::Family::Generation; }};

}  // namespace ploven::audio::music
