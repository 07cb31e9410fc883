#include "python/bind/hop.h"

#include "platform/runtime/idle_cores.h"

namespace ploven::py {

// The runtime's own sample, which its workers also consult before they linger for a task.
bool machine_has_idle_cores() noexcept { return rt::machine_has_idle_cores(); }

}  // namespace ploven::py
