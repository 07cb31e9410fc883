#pragma once
// The engine's seam onto structured tracing. Engine code records through these names only, so the
// tracing framework can change beneath them in one place.

#include <string_view>

#include "platform/tracing/tracing.h"

namespace ploven::engine::trace {

/// The target of every record of the event loop, dispatch, the executors and the snapshot builder.
inline constexpr std::string_view TARGET = "ploven_core::event_loop";

using Level = tracing::Level;
using Field = tracing::Field;
using Span = tracing::Span;

inline bool enabled(Level level) { return tracing::enabled(level, TARGET); }

/// Opens a span under TARGET, or a disabled span (free to record on) when filtered out.
#define PLOVEN_ENGINE_SPAN(level, name, ...) PLOVEN_SPAN((level), ::ploven::engine::trace::TARGET, (name), __VA_ARGS__)

/// Emits a record under TARGET inside `span` (entered for the record only), when enabled.
#define PLOVEN_ENGINE_EVENT_IN(span, level, message, ...)                                          \
  do {                                                                                             \
    if (::ploven::engine::trace::enabled(level)) {                                                 \
      auto ploven_entered_ = (span).enter();                                                       \
      ::ploven::tracing::event((level), ::ploven::engine::trace::TARGET, (message), {__VA_ARGS__}); \
    }                                                                                              \
  } while (false)

}  // namespace ploven::engine::trace
