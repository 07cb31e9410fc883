#pragma once
// Whether the machine has idle cores to spare: the condition of every busy wait that spares a wake-up
// (a worker lingering for its next task, the two sides of a hop to Python), which on a saturated
// machine would take the core from the thread it waits for.

namespace ploven::rt {

/// Whether the machine had idle time worth two cores lately (sampled from /proc/stat at most every
/// 100 ms; true when that cannot be read). Any thread; cheap between samples.
bool machine_has_idle_cores() noexcept;

}  // namespace ploven::rt
