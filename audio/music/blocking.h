#pragma once
// The end of a music backend's blocking job, as the backends report it.

#include <exception>
#include <optional>
#include <string>

#include "audio/music/engine.h"
#include "audio/music/error.h"
#include "platform/runtime/runtime.h"

namespace ploven::audio::music {

/// Awaits `job`. Its MusicError, or a generation its observer stopped, passes as it is; any other
/// failure of the job or of its join becomes the backend error "blocking task join failed: ...".
template <class T>
rt::Task<T> join_blocking(rt::JoinHandle<T>& job) {
  std::optional<std::string> join_failure;
  try {
    T value = co_await job;
    co_return value;
  } catch (const MusicError&) {
    throw;
  } catch (const GenerationStopped&) {
    throw;
  } catch (const std::exception& error) {
    join_failure = error.what();
  }
  throw MusicError::backend("blocking task join failed: " + *join_failure);
}

}  // namespace ploven::audio::music
