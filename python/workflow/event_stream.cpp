// `_EventStream`: `async for` over a run's published events. An event already waiting in the channel
// is handed out at once, on the caller's thread, as an already-complete awaitable (python/bind/ready.h); when none is, `__anext__` looks again at each turn of
// the caller's loop for a moment, then waits on the runtime. Every stream of a handler reads the same
// receiver, one reader at a time, so each event goes to exactly one of them.

#include <chrono>

#include "platform/core/forced_unwind.h"
#include "python/bind/asyncio.h"
#include "python/bind/callback.h"
#include "python/bind/strings.h"
#include "python/registry.h"
#include "python/workflow/handler.h"

namespace ploven::py {

namespace {

struct StreamValue {
  std::shared_ptr<EventStreamState> stream;
  std::shared_ptr<engine::SessionRefRegistry> registry;
  std::shared_ptr<RunGuard> guard;  // a stream keeps its run alive
};

const StreamValue& value_of(PyObject* self) { return *reinterpret_cast<Instance<StreamValue>*>(self)->value; }

using Receiver = engine::EventStreamReceiver;
using Received = rt::broadcast::Recv<engine::SharedEvent>;

/// What one receive means for a reader: an event to hand out, the end (the end marker, which also
/// marks the stream ended, or a closed channel), or nothing (a lag notice: what a slow reader missed
/// is simply absent).
enum class Step { Event, End, Again };
Step classify(Received& received, EventStreamState& stream) {
  if (received.closed()) return Step::End;
  if (received.is_lagged()) return Step::Again;
  if (received.value()->event_type() == engine::event_names::stream_end()) {
    stream.ended.store(true, std::memory_order_release);
    return Step::End;
  }
  return Step::Event;
}

/// Without waiting: an event, the end, or nothing (nullopt) when the reader would have to wait.
std::optional<engine::SharedEvent> take_ready(Receiver& receiver, EventStreamState& stream) {
  for (;;) {
    std::optional<Received> received = receiver.try_recv();
    if (!received) {
      if (stream.ended.load(std::memory_order_acquire)) return engine::SharedEvent();
      return std::nullopt;
    }
    switch (classify(*received, stream)) {
      case Step::Event: return std::move(*received).value();
      case Step::End: return engine::SharedEvent();
      case Step::Again: break;
    }
  }
}

/// Without waiting, on any thread, when no other reader holds the receiver: an event put back, else
/// what `take_ready` finds.
std::optional<engine::SharedEvent> take_now(EventStreamState& stream) {
  auto receiver = stream.receiver.try_lock();
  if (!receiver) return std::nullopt;
  if (engine::SharedEvent event = stream.take_given_back()) return event;
  return take_ready(**receiver, stream);
}

/// A waiting reader's turn at the stream with the event it drew, on its way to the reader's loop. The
/// turn (the receiver's lock) is held until the reader takes the event there: should the reader be gone
/// by then (its `__anext__` was cancelled), the event is put back before the turn passes on, so the next
/// reader gets it first and no reader can draw a later one before it. Move-only.
class Turn {
 public:
  Turn(std::shared_ptr<EventStreamState> stream, rt::MutexGuard<Receiver> guard, engine::SharedEvent event)
      : stream_(std::move(stream)), guard_(std::move(guard)), event_(std::move(event)) {}
  Turn(Turn&&) noexcept = default;
  Turn& operator=(Turn&&) = delete;
  ~Turn() {
    if (event_) stream_->give_back(std::move(event_));  // the guard is released after this
  }
  /// Hands the event over (nullptr for the end).
  engine::SharedEvent take() { return std::exchange(event_, nullptr); }

 private:
  std::shared_ptr<EventStreamState> stream_;
  rt::MutexGuard<Receiver> guard_;
  engine::SharedEvent event_;
};

rt::Task<Turn> wait_next(std::shared_ptr<EventStreamState> stream) {
  rt::MutexGuard<Receiver> receiver = co_await stream->receiver.lock();
  for (;;) {
    if (engine::SharedEvent event = stream->take_given_back()) {
      co_return Turn(std::move(stream), std::move(receiver), std::move(event));
    }
    if (std::optional<engine::SharedEvent> ready = take_ready(*receiver, *stream)) {
      co_return Turn(std::move(stream), std::move(receiver), std::move(*ready));
    }
    Received received = co_await receiver->recv();
    switch (classify(received, *stream)) {
      case Step::Event: {
        engine::SharedEvent event = std::move(received).value();
        co_return Turn(std::move(stream), std::move(receiver), std::move(event));
      }
      case Step::End: co_return Turn(std::move(stream), std::move(receiver), nullptr);
      case Step::Again: break;
    }
  }
}

[[noreturn]] void raise_exhausted() {
  PyErr_SetString(PyExc_StopAsyncIteration, "stream exhausted");
  throw_python_error();
}

Ref event_to_python(const engine::SharedEvent& event, const std::shared_ptr<engine::SessionRefRegistry>& registry) {
  if (!event) raise_exhausted();
  return new_event(event_to_py_event(*event, registry, /*with_emitted=*/false).record);
}

/// How long a reader that finds nothing keeps looking on its own loop before it waits on the runtime.
/// A step on the same loop that publishes events does so between turns of the loop; looking at each
/// turn sees them without a round trip through the runtime, which a busy machine can make long enough
/// for a fast producer to overrun the channel.
constexpr std::chrono::microseconds kLookOnLoop{200};

/// One `__anext__` that found nothing yet: looks again at every turn of the loop until an event comes
/// or the time is up, then waits on the runtime. Loop thread only.
struct LookAgain {
  std::shared_ptr<EventStreamState> stream;
  std::shared_ptr<engine::SessionRefRegistry> registry;
  Ref future;
  Ref loop;
  Ref callback;  // itself, to schedule the next look; released when done
  std::chrono::steady_clock::time_point deadline;

  void look() {
    if (future_done(future.get())) return finish();  // cancelled meanwhile
    if (std::optional<engine::SharedEvent> ready = take_now(*stream)) {
      resolve(*ready);
      return finish();
    }
    if (std::chrono::steady_clock::now() < deadline) {
      schedule();
      return;
    }
    complete_future_with(future.clone(), capture_locals(), wait_next(stream),
                         [registry = registry](Turn turn) { return event_to_python(turn.take(), registry); });
    finish();
  }

  void resolve(const engine::SharedEvent& event) {
    if (!event) {
      try {
        raise_exhausted();
      } PLOVEN_CATCH_ALL {
        future_set_error(future.get(), std::current_exception());
      }
      return;
    }
    future_set_result(future.get(), event_to_python(event, registry));
  }

  void finish() { callback.reset(); }

  // loop.call_soon(callback, None): the callback takes one argument.
  void schedule() {
    Ref scheduled = checked(
        PyObject_CallMethodObjArgs(loop.get(), interned_call_soon(), callback.get(), Py_None, nullptr));
  }

  static PyObject* interned_call_soon() {
    static PyObject* name = PyUnicode_InternFromString("call_soon");
    return name;
  }
};

Ref anext(PyObject* self) {
  const StreamValue& value = value_of(self);
  if (std::optional<engine::SharedEvent> ready = take_now(*value.stream)) {
    // Already there: an already-complete awaitable, which gives the loop its turns like every other.
    require_running_asyncio_loop();
    return detail::ready_from([&] { return event_to_python(*ready, value.registry); });
  }
  Ref loop = running_asyncio_loop();
  Ref future = new_future(loop.get());
  auto look = std::make_shared<LookAgain>(LookAgain{value.stream, value.registry, future.clone(), std::move(loop), Ref(),
                                                    std::chrono::steady_clock::now() + kLookOnLoop});
  // The callback owns the state (through `look`'s own reference below) until it is done.
  look->callback = make_callback([keep = look](PyObject*) {
    try {
      keep->look();
    } PLOVEN_CATCH_ALL {
      if (!future_done(keep->future.get())) future_set_error(keep->future.get(), std::current_exception());
      keep->finish();
    }
  });
  look->schedule();
  return future;
}

Ref aiter(PyObject* self) { return Ref::borrow(self); }

const ClassSpec& stream_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<StreamValue>(
        "_EventStream",
        "Async iterator over streamed workflow events.\n\n"
        "Made by `WorkflowHandler.stream_events()`; ends when the run has ended.\n\n"
        "Example:\n"
        "    async for ev in handler.stream_events():\n"
        "        print(ev.event_type, ev.to_dict())");
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_am_aiter, reinterpret_cast<void*>(&unary_entry<aiter>)});
    s.slots.push_back({Py_am_anext, reinterpret_cast<void*>(&unary_entry<anext>)});
    using namespace stub;
    s.stub = {method("__aiter__", {}, own("_EventStream")), method("__anext__", {}, awaitable(own("Event")))};
    return s;
  }();
  return spec;
}

}  // namespace

void EventStreamState::give_back(engine::SharedEvent event) {
  std::lock_guard lock(given_back_lock_);
  given_back_.push_front(std::move(event));
}

engine::SharedEvent EventStreamState::take_given_back() {
  std::lock_guard lock(given_back_lock_);
  if (given_back_.empty()) return nullptr;
  engine::SharedEvent event = std::move(given_back_.front());
  given_back_.pop_front();
  return event;
}

TypeSlot event_stream_type(&stream_spec);

std::shared_ptr<EventStreamState> event_stream_state(PyObject* object) {
  const auto* instance = instance_of<StreamValue>(object, event_stream_type.get());
  return instance != nullptr ? instance->value->stream : nullptr;
}

Ref new_event_stream(std::shared_ptr<EventStreamState> stream, std::shared_ptr<engine::SessionRefRegistry> registry,
                     std::shared_ptr<RunGuard> guard) {
  return wrap(event_stream_type.get(),
              std::make_shared<StreamValue>(StreamValue{std::move(stream), std::move(registry), std::move(guard)}));
}

}  // namespace ploven::py
