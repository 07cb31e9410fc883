#pragma once
// The heavy work of a music backend on the blocking pool, and its end as the backends report it.

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "audio/error.h"
#include "audio/music/engine.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"

namespace ploven::audio::music {

/// Runs `work` (called with `token` when it takes one) on the blocking pool under `token`
/// (rt::on_blocking_pool: a dropped awaiting task cancels the token, which the work polls between its
/// steps) and yields its result. A music failure (the Music family of AudioError), or a generation its
/// observer stopped, passes as it is; any other failure of the job becomes MusicBackend "blocking task
/// join failed: ...".
template <class F>
rt::Task<rt::detail::NativeResult<F>> run_blocking(rt::CancelToken token, F work) {
  using T = rt::detail::NativeResult<F>;
  std::optional<std::string> join_failure;
  try {
    rt::Task<T> job = rt::on_blocking_pool(std::move(token), std::move(work));
    T value = co_await std::move(job);
    co_return value;
  } catch (const AudioError& error) {
    if (error.is_music() || error.family() == AudioError::Family::Generation) throw;
    join_failure = error.what();
  } catch (const std::exception& error) {
    join_failure = error.what();
  }
  throw AudioError::music_backend("blocking task join failed: " + *join_failure);
}

}  // namespace ploven::audio::music
