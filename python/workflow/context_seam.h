#pragma once
// What the workflow API needs of the Python context area: the `Context` object handed to each step
// (`new_context`), the session scope a step runs in (`run_step_helper`, `session_registry_contextvar`,
// `new_session_registry_handle`) and the Python face of a run's session registry
// (`wrap_session_ref_registry`, `registry_of`). Interpreter lock held for all of them.

#include "python/core_types/session_ref.h"
#include "python/workflow/context.h"
#include "python/workflow/session_ref.h"
