#pragma once
// The tensor engine's way onto the runtime's blocking pool, shared by its loads and generations.

#include <string>
#include <type_traits>

#include "local/llm/error.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace ploven::local::llm {

/// Runs `f` on the blocking pool; an exception other than TensorkitLlmError becomes `wrap` of
/// "blocking task failed: …". (The job is named before the co_await: g++ 12 destroys a lambda
/// temporary of a co_await expression twice.)
template <class F>
rt::Task<std::invoke_result_t<F>> on_blocking_pool(F f, TensorkitLlmError (*wrap)(std::string)) {
  auto handle = rt::spawn_blocking(std::move(f));
  try {
    co_return co_await handle;
  } catch (const TensorkitLlmError&) {
    throw;
  } catch (const std::exception& error) {
    throw wrap(std::string("blocking task failed: ") + error.what());
  }
}

}  // namespace ploven::local::llm
