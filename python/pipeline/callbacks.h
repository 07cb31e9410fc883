#pragma once
// The engine's face of the Python callables of a pipeline: stage input mappers and conditions, loop
// predicates and persistence callbacks. Each call is one call of the bridge's road: the callable runs on
// a Python thread of the bridge's pool, in a copy of the context variables of the call that started the
// run; a coroutine it returns (an `async def` callable) is awaited on that call's asyncio loop. A
// callable that raises fails the call with the exception's one-line text ("ValueError: ..."), which
// fails its stage, and the exception becomes the cause of the pipeline's error. The engine callables are
// immutable and may be called from any thread, also concurrently.

#include "pipeline/pipeline.h"
#include "pipeline/stage.h"
#include "python/bind/loop.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// `callable(state)` as the stage's workflow input: its result converted to JSON (a result that does not
/// convert fails the stage with the conversion error's text).
pipeline::InputMapper input_mapper_callback(Ref callable, Locals locals);
/// `callable(state)` as the stage's condition: True (or NumPy's true) runs the stage; any other result
/// skips it.
pipeline::StageCondition condition_callback(Ref callable, Locals locals);
/// `callable(state, rounds)` as the loop's predicate: a `LoopDecision`; any other result aborts the loop
/// with "loop `until` callback did not return a LoopDecision".
pipeline::LoopPredicate until_callback(Ref callable, Locals locals);
/// `callable(snapshot)` with a new `PipelineSnapshot`; the result is ignored.
pipeline::PersistCallback persist_callback(Ref callable, Locals locals);
/// `callable(text)` with the snapshot's compact JSON text; the result is ignored.
pipeline::PersistJsonCallback persist_json_callback(Ref callable, Locals locals);

}  // namespace ploven::py
