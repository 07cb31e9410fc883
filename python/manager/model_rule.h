#pragma once
// How the model manager's engine calls end as Python sees them.

#include <utility>

#include "platform/error/error.h"
#include "platform/runtime/task.h"
#include "python/error.h"

namespace ploven::py {

/// `body`'s outcome, its model-layer errors converted by the model's rule (`model_error_to_binding`).
template <class T>
rt::Task<T> by_model_rule(rt::Task<T> body) {
  try {
    co_return co_await std::move(body);
  } catch (const ServiceError& error) {
    throw model_error_to_binding(error);
  }
}

}  // namespace ploven::py
