#include "python/bind/hop.h"

#include "platform/core/pool_policy.h"

namespace ploven::py {

bool machine_has_idle_cores() noexcept {
  // Idle time worth two whole CPUs of those the process may use: room for the two sides of a hop to
  // wait busily at once, beside the other work on them and the process's own.
  const pool::MachineLoad load = pool::machine_load();
  return pool::free_cpus(load) - load.own >= 2;
}

}  // namespace ploven::py
