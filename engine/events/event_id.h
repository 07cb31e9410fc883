#pragma once
// Fresh random version-4 UUIDs for event envelopes, drawn from the operating system's random source in
// blocks so that queuing an event does not cost a system call each time.

#include "platform/codec/uuid.h"

namespace ploven::engine {

/// A random version-4 UUID. Thread-safe (each thread keeps its own block of random bytes; a forked child
/// discards the block it inherited, so parent and child never hand out the same ids).
codec::Uuid fresh_event_id();

}  // namespace ploven::engine
