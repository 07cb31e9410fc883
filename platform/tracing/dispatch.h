#pragma once
// Internal: the process-wide dispatch state shared by tracing.cpp and subscriber.cpp.

#include <memory>

#include "platform/tracing/subscriber.h"

namespace ploven::tracing::detail {

/// The global subscriber, or nullptr before one is set. Lives until the process ends.
Subscriber* global();
/// Sets it once; false when already set.
bool set_global(std::unique_ptr<Subscriber> subscriber);
/// Recomputes the cached early-reject level from the global subscriber.
void refresh_max_level();

}  // namespace ploven::tracing::detail
