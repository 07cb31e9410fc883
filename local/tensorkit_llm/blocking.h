#pragma once
// The tensor engine's way onto the runtime's blocking pool, shared by its loads and generations.

#include <string>
#include <type_traits>

#include "local/tensorkit_llm/error.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace ploven::local::tensorkit_llm {

/// Runs `f` on the blocking pool as a native job under a token of its own, which is cancelled when the
/// awaiting task goes (`f` may take the token to poll it); an exception other than TensorkitLlmError
/// becomes `wrap` of "blocking task failed: …". (The job is named before the co_await: g++ 12 destroys
/// a lambda temporary of a co_await expression twice.)
template <class F>
rt::Task<rt::detail::NativeResult<F>> on_blocking_pool(F f, TensorkitLlmError (*wrap)(std::string)) {
  const rt::CancelToken cancel;
  try {
    co_return co_await rt::on_blocking_pool(cancel, std::move(f));
  } catch (const TensorkitLlmError&) {
    throw;
  } catch (const std::exception& error) {
    throw wrap(std::string("blocking task failed: ") + error.what());
  }
}

}  // namespace ploven::local::tensorkit_llm
