#pragma once
// The pipeline engine's seam onto structured tracing: every record of a pipeline run goes to one target.

#include <string_view>

#include "platform/tracing/tracing.h"

namespace ploven::pipeline::trace {

/// The target of every span and event of a pipeline run.
inline constexpr std::string_view TARGET = "ploven_pipeline::pipeline";

using Level = tracing::Level;

inline bool enabled(Level level) { return tracing::enabled(level, TARGET); }

}  // namespace ploven::pipeline::trace

/// Opens a span under the pipeline target (a disabled span when filtered out).
#define PLOVEN_PIPELINE_SPAN(level, name, ...) PLOVEN_SPAN((level), ::ploven::pipeline::trace::TARGET, (name), __VA_ARGS__)

/// Emits an event under the pipeline target when enabled; the fields are built only then.
#define PLOVEN_PIPELINE_EVENT(level, message, ...) \
  PLOVEN_EVENT((level), ::ploven::pipeline::trace::TARGET, (message), __VA_ARGS__)
