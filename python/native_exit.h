#pragma once
// Native work in flight when the interpreter exits (a generation, a transcription, a synthesis nobody
// waits for any more) is stopped before the interpreter and the native libraries go: importing the
// module registers an `atexit` function that cancels every native job and waits for them.

namespace ploven::py {

/// Registers the stop with `atexit` once per process. Interpreter lock held.
void register_native_work_stop_at_exit();

}  // namespace ploven::py
