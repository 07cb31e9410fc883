#pragma once
// Stand-alone Python mirrors of engine event records: `DynamicEvent`, `EventEnvelope`,
// `InputRequestEvent` and `InputResponseEvent`. None of them is an `Event`, so nothing that requires
// an `Event` (a step's return value, `send_event`) takes them. Interpreter lock held throughout.

#include <optional>

#include "engine/events/events.h"
#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot dynamic_event_type;
extern TypeSlot event_envelope_type;
extern TypeSlot input_request_event_type;
extern TypeSlot input_response_event_type;

/// A copy of the request id and response of `object` when it is an `InputResponseEvent`, else nullopt.
std::optional<engine::InputResponseEvent> input_response_of(PyObject* object);

/// Adds the four classes to the module, in the order above.
void add_event_mirror_classes(PyObject* module);

}  // namespace ploven::py
