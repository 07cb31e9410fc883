"""The asyncio bridge: engine tasks awaited from Python and Python coroutines awaited by engine
tasks, cancellation both ways, synchronous waits, many loops at once, and no leaks."""

import asyncio
import gc
import inspect
import os
import sys
import threading
import time

import pytest

import ploven

hooks = ploven._testing


async def test_awaited_engine_task_yields_its_result():
    assert await hooks.async_value(5) == 5
    assert await hooks.async_value(-7, delay_ms=20) == -7


async def test_engine_task_failure_raises_its_exception():
    with pytest.raises(ValueError, match="^bad input$"):
        await hooks.async_fail("bad input")
    with pytest.raises(ValueError, match="^later$"):
        await hooks.async_fail("later", delay_ms=20)


async def test_future_belongs_to_the_running_loop():
    future = hooks.async_value(1)
    assert isinstance(future, asyncio.Future)
    assert future.get_loop() is asyncio.get_running_loop()
    assert await future == 1


def test_async_method_without_running_loop_raises():
    with pytest.raises(RuntimeError, match="no running event loop"):
        hooks.async_value(1)


async def test_cancelled_future_aborts_its_engine_task():
    before = hooks.dropped_tasks()
    future = hooks.async_value(1, delay_ms=60_000)
    await asyncio.sleep(0.01)
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    await wait_for(lambda: hooks.dropped_tasks() > before)
    assert hooks.dropped_tasks() == before + 1


async def test_task_finishing_after_its_future_was_cancelled_does_no_harm(monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    begun, returned = hooks.busy_tasks()
    future = hooks.async_busy(50, 3)
    await wait_for(lambda: hooks.busy_tasks()[0] > begun)
    assert hooks.busy_tasks()[0] > begun  # it runs: the cancellation cannot stop it before it returns
    future.cancel()
    await wait_for(lambda: hooks.busy_tasks()[1] > returned)
    assert hooks.busy_tasks()[1] > returned
    assert await hooks.async_value(4) == 4  # its completion comes after the late one, which the loop handled first
    assert future.cancelled() and unraisable == []


async def test_cancelling_the_awaiting_task_cancels_the_future():
    task = asyncio.ensure_future(hooks.async_value(1, delay_ms=60_000))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_engine_task_awaits_a_python_coroutine_on_the_captured_loop():
    loop = asyncio.get_running_loop()
    seen = {}

    async def step():
        seen["loop"] = asyncio.get_running_loop()
        seen["thread"] = threading.get_ident()
        await asyncio.sleep(0.01)
        return {"answer": 42}

    assert await hooks.await_coroutine(step) == {"answer": 42}
    assert seen == {"loop": loop, "thread": threading.get_ident()}


async def test_python_coroutine_sees_the_callers_context_variables():
    import contextvars

    request = contextvars.ContextVar("request")
    request.set("r-17")

    async def step():
        return request.get()

    assert await hooks.await_coroutine(step) == "r-17"


async def test_python_exception_reaches_the_awaiting_python_code_unchanged():
    class Custom(Exception):
        pass

    error = Custom("from the step")

    async def step():
        raise error

    with pytest.raises(Custom) as raised:
        await hooks.await_coroutine(step)
    assert raised.value is error


def sleeper_that_records_cancellation(events):
    async def slow():
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            events.append("cancelled")
            raise

    return slow


async def wait_for(condition):
    for _ in range(1000):
        if condition():
            return
        await asyncio.sleep(0.005)


async def test_engine_giving_up_cancels_the_python_task():
    events = []
    assert await hooks.await_coroutine_for(sleeper_that_records_cancellation(events), 30) is True
    await wait_for(lambda: events)
    assert events == ["cancelled"]

    async def quick():
        return 1

    assert await hooks.await_coroutine_for(quick, 10_000) is False


async def test_cancelling_the_outer_future_cancels_the_inner_python_task():
    events = []
    future = hooks.await_coroutine(sleeper_that_records_cancellation(events))
    await asyncio.sleep(0.02)
    future.cancel()
    await wait_for(lambda: events)
    assert events == ["cancelled"]


def test_synchronous_wait_releases_the_interpreter_lock():
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        before = len(ticks)
        assert hooks.block_on_sleep(100, 8) == 8
        assert len(ticks) > before  # the other thread ran while this one waited
    finally:
        stop.set()
        thread.join()


async def test_synchronous_wait_on_the_loop_thread_for_that_loop_raises():
    async def step():
        return 1

    with pytest.raises(RuntimeError, match="cannot wait for a coroutine on that same loop"):
        hooks.block_on_coroutine(step)
    assert hooks.block_on_sleep(1, 2) == 2  # waits that do not need the loop still work


def test_synchronous_wait_without_a_loop_for_a_coroutine_raises():
    async def step():
        return 1

    with pytest.raises(RuntimeError, match="no event loop was captured"):
        hooks.block_on_coroutine(step)


def test_many_concurrent_awaits_from_several_loops_in_several_threads():
    results = {}

    async def one_loop(index):
        async def step(i):
            await asyncio.sleep(0)
            return i

        values = await asyncio.gather(*[hooks.async_value(i, delay_ms=i % 3) for i in range(500)])
        echoed = await asyncio.gather(*[hooks.await_coroutine(lambda i=i: step(i)) for i in range(200)])
        results[index] = (values == list(range(500)), echoed == list(range(200)))

    threads = [threading.Thread(target=asyncio.run, args=(one_loop(i),)) for i in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert results == {i: (True, True) for i in range(6)}


def test_loop_closed_while_an_engine_task_waits_is_harmless():
    async def start():
        return hooks.async_value(1, delay_ms=200)

    loop = asyncio.new_event_loop()
    future = loop.run_until_complete(start())
    loop.close()
    assert not future.done()

    async def again():
        return await hooks.async_value(2)

    assert asyncio.run(again()) == 2


async def test_a_loop_awaiting_one_slow_call_keeps_its_timers():
    # Awaiting a lone engine call, the loop may wait briefly for its outcome: never for longer than a
    # moment, so that the timers due meanwhile still fire on time.
    ticks = 0

    async def tick():
        nonlocal ticks
        while True:
            await asyncio.sleep(0.001)
            ticks += 1

    ticker = asyncio.ensure_future(tick())
    await asyncio.sleep(0)
    try:
        for i in range(4):
            assert await hooks.async_value(i, delay_ms=100) == i
    finally:
        ticker.cancel()
    assert ticks >= 8  # at 1 ms a tick, 400 ms of awaiting; a loop held for each call would count about 4


def _rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_no_leaks_over_100000_calls():
    async def run(count):
        async def step():
            return None

        for i in range(count):
            assert await hooks.async_value(i) == i
            if i % 10 == 0:
                await hooks.await_coroutine(step)
            if i % 100 == 0:
                with pytest.raises(ValueError):
                    await hooks.async_fail("x")

    asyncio.run(run(5_000))  # warm-up: caches, allocator pools, the runtime's threads
    gc.collect()
    objects_before = len(gc.get_objects())
    rss_before = _rss_kib()
    asyncio.run(run(100_000))
    gc.collect()
    assert len(gc.get_objects()) - objects_before < 1000
    assert _rss_kib() - rss_before < 20_000


# ---- the road from the engine into Python ----


def _threads_of_this_process():
    return len(os.listdir("/proc/self/task"))


async def test_plain_steps_run_on_a_bounded_pool_of_threads():
    assert await hooks.async_value(1) == 1  # the runtime and its workers are up
    before = _threads_of_this_process()
    seen = {"running": 0, "most running": 0, "most threads": 0}
    guard = threading.Lock()

    @ploven.step
    def blocking(ctx, ev: ploven.StartEvent):
        with guard:
            seen["running"] += 1
            seen["most running"] = max(seen["most running"], seen["running"])
            seen["most threads"] = max(seen["most threads"], _threads_of_this_process())
        time.sleep(0.02)  # gives the lock up, as a step waiting for I/O does
        with guard:
            seen["running"] -= 1
        return ploven.StopEvent(result=1)

    workflow = ploven.Workflow("many", [blocking])
    results = await asyncio.wait_for(asyncio.gather(*(workflow.run() for _ in range(600))), 120)
    assert [r.result for r in results] == [1] * 600
    pool = 512  # as many threads as the runtime's pool of blocking threads
    assert 1 < seen["most running"] <= pool  # blocked steps make room for others, up to the pool's size
    assert seen["most threads"] - before <= pool + 8


async def test_plain_steps_that_do_not_block_take_no_thread_each():
    # Thousands of plain steps queued at once wait for the interpreter lock, not in a call: a thread
    # more would only wait for it too. (They had taken 400-500 threads, each a wake-up and a hand-over.)
    @ploven.step
    def quick(ctx, ev: ploven.StartEvent):
        return ploven.StopEvent(result=1)

    workflow = ploven.Workflow("quick", [quick])
    assert (await workflow.run()).result == 1
    before = _threads_of_this_process()
    results = await asyncio.wait_for(asyncio.gather(*(workflow.run() for _ in range(4000))), 120)
    assert [r.result for r in results] == [1] * 4000
    assert _threads_of_this_process() - before <= 64


async def test_awaitable_methods_in_plain_steps_use_the_runs_loop():
    class Next(ploven.Event):
        pass

    @ploven.step
    def first(ctx, ev: ploven.StartEvent):
        pending = ctx.aset("k", 5)  # not awaited: a plain step cannot, and need not
        assert inspect.isawaitable(pending)
        ctx.asend_event(Next())
        return None

    @ploven.step
    async def second(ctx, ev: Next):
        return ploven.StopEvent(result=await ctx.aget("k"))

    result = await asyncio.wait_for(ploven.Workflow("w", [first, second]).run(), 60)
    assert result.result == 5


async def test_a_plain_step_running_a_loop_of_its_own_awaits_on_that_loop(mock):
    # Sync code calls async APIs with asyncio.run: inside a plain step, what is made while that loop runs on
    # the step's thread belongs to it (a completion, a sub-workflow's run, a bridge call); before it and after
    # it, and for a synchronous call made under it (which blocks it), the run's loop serves the step.
    run_loop = asyncio.get_running_loop()
    provider = ploven.OpenAiProvider(options=ploven.ProviderOptions(api_key="k", base_url=mock.url("/v1")))

    @ploven.step
    async def child_step(ctx, ev: ploven.StartEvent):
        return ploven.StopEvent(result=["child", asyncio.get_running_loop()])

    @ploven.step
    def plain_child_step(ctx, ev: ploven.StartEvent):
        return ploven.StopEvent(result=hooks.block_on_sleep(1, 7))

    async def served_where():
        return asyncio.get_running_loop()

    async def inner():
        loop = asyncio.get_running_loop()
        made = [provider.complete([ploven.ChatMessage.user("hi")]), ploven.Workflow("child", [child_step]).run(),
                ploven.Workflow("plain", [plain_child_step]).run(), hooks.async_value(3, delay_ms=5)]
        assert [future.get_loop() is loop for future in made if isinstance(future, asyncio.Future)] == [True] * 4
        answer, child, plain, value = await asyncio.gather(*made)
        assert child.result == ["child", loop]
        return [answer.content, plain.result, value, hooks.block_on_coroutine(served_where) is run_loop]

    @ploven.step
    def plain(ctx, ev: ploven.StartEvent):
        before = hooks.async_value(1)
        outcome = asyncio.run(inner())
        after = hooks.async_value(2)
        return ploven.StopEvent(result=[outcome, before.get_loop() is run_loop, after.get_loop() is run_loop])

    result = await asyncio.wait_for(ploven.Workflow("w", [plain]).run(), 60)
    assert result.result == [["Sencha, gyokuro and matcha.", 7, 3, True], True, True]


@pytest.mark.parametrize("error", [SystemExit(3), KeyboardInterrupt()])
@pytest.mark.parametrize("is_async", [True, False])
def test_exceptions_that_stop_the_program_stop_the_loop(error, is_async):
    if is_async:

        async def leave(ctx, ev: ploven.StartEvent):
            raise error

    else:

        def leave(ctx, ev: ploven.StartEvent):
            raise error

    async def main():
        await ploven.Workflow("w", [ploven.step(leave)]).run()
        await asyncio.sleep(60)  # never reached

    with pytest.raises(type(error)) as raised:
        asyncio.run(asyncio.wait_for(main(), 60))
    assert raised.value is error


async def test_an_engine_failure_on_the_python_side_reaches_the_engine_as_itself():
    async def step():
        return 1

    for _ in range(3):
        with pytest.raises(ValueError, match="^refused$"):
            await hooks.await_coroutine_refused(step, "refused")
    assert hooks.loop_calls_in_flight() == 0  # every call was counted out again
    assert await hooks.await_coroutine(step) == 1


@pytest.mark.parametrize("refusing, expect", [
    (["remove_done_callback"], 5),
    (["set_result"], MemoryError),
    (["set_result", "set_exception"], 5),  # taking nothing now, it takes the result at the loop's next turn
])
def test_a_future_that_refuses_a_step_of_its_delivery_still_ends(refusing, expect):
    # Where the heap runs out inside asyncio, a future's methods raise MemoryError. The delivery of an
    # engine task's outcome stopped at the first of them, and the awaiter waited for ever; a future that
    # would take neither the result nor the failure was left pending the same way.
    class Refusing(asyncio.Future):
        refused = []

        def refuse_once(self, name, *args):
            if name in refusing and name not in Refusing.refused:
                Refusing.refused.append(name)
                raise MemoryError
            return getattr(super(), name)(*args)

        def remove_done_callback(self, callback):
            return self.refuse_once("remove_done_callback", callback)

        def set_result(self, result):
            return self.refuse_once("set_result", result)

        def set_exception(self, exception):
            return self.refuse_once("set_exception", exception)

    class Loop(asyncio.SelectorEventLoop):
        def create_future(self):
            return Refusing(loop=self)

    async def outcome():
        try:
            return await asyncio.wait_for(hooks.async_value(5, delay_ms=5), 30)
        except MemoryError as error:
            return type(error)

    loop = Loop()
    try:
        assert loop.run_until_complete(outcome()) == expect
    finally:
        loop.close()
    assert Refusing.refused == refusing


@pytest.mark.parametrize("future_class", [asyncio.Future, type("PurePythonFuture", (asyncio.futures._PyFuture,), {})])
def test_an_outcome_whose_wake_up_the_loop_refuses_still_reaches_its_awaiter(future_class):
    # Where the loop had no memory for the handle of a future's done callback, asyncio's future dropped
    # every callback it had, done though it was: the task awaiting an engine task's outcome never woke.
    refused = []

    class Loop(asyncio.SelectorEventLoop):
        def create_future(self):
            return future_class(loop=self)

        def call_soon(self, callback, *args, context=None):
            if not refused and len(args) == 1 and asyncio.isfuture(args[0]) and not isinstance(args[0], asyncio.Task):
                refused.append(callback)
                raise MemoryError
            return super().call_soon(callback, *args, context=context)

    async def main():
        async def outcome():
            return await hooks.async_value(5, delay_ms=5)

        awaiting = asyncio.create_task(outcome())
        done, _ = await asyncio.wait({awaiting}, timeout=30)
        assert awaiting in done, "the awaiter was never woken"
        return awaiting.result()

    loop = Loop()
    loop.set_exception_handler(lambda loop, context: None)  # the refusal is reported as the batch's
    try:
        assert loop.run_until_complete(main()) == 5
    finally:
        loop.close()
    assert refused  # the refusal did happen


class _Stop(ploven.Event):
    x: int


@ploven.step
def _start_then_stop(ctx, ev: ploven.StartEvent):
    return ploven.StopEvent(result=ev.x)


@pytest.mark.parametrize("operation", [
    lambda: hooks.async_value(5),
    lambda: ploven.Workflow("w", [_start_then_stop], timeout=20).run(x=5),
])
async def test_an_operation_whose_task_locals_find_no_memory_fails_with_memory_error(operation):
    # The task of an awaited operation sets the loop and context variables it answers to as it starts.
    # Where that found no memory, the task ended before the delivery of its outcome was set up, which
    # went with it: the future stayed pending, with nothing left anywhere to complete it.
    hooks.refuse_task_local_scopes(1)
    try:
        awaiting = asyncio.ensure_future(operation())
        done, _ = await asyncio.wait({awaiting}, timeout=60)
    finally:
        hooks.refuse_task_local_scopes(0)
    assert awaiting in done, "the operation never answered"
    with pytest.raises(MemoryError):
        awaiting.result()
    assert await operation() is not None  # the next one has its memory


def test_an_outcome_no_future_takes_stops_being_delivered_after_a_bounded_number_of_turns():
    # A future that took neither the outcome nor the failure (no memory, for good) had its delivery
    # queued again at every turn of the loop, without end: the loop's thread spun at full CPU.
    class Refusing(asyncio.Future):
        attempts = 0

        def set_result(self, result):
            Refusing.attempts += 1
            raise MemoryError

        def set_exception(self, exception):
            Refusing.attempts += 1
            raise MemoryError

    class Loop(asyncio.SelectorEventLoop):
        def create_future(self):
            return Refusing(loop=self)

    reported = []

    async def main():
        future = hooks.async_value(5)
        for _ in range(2000):  # turns of the loop, far more than a delivery may take
            await asyncio.sleep(0)
        future.cancel()  # no outcome will come: leave nothing behind
        await asyncio.sleep(0)

    loop = Loop()
    loop.set_exception_handler(lambda loop, context: reported.append(context.get("exception")))
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
    assert 0 < Refusing.attempts < 400, Refusing.attempts
    assert reported and all(isinstance(error, MemoryError) for error in reported), reported


@pytest.mark.parametrize("kinds, raised", [
    (["ok", "again_no_memory", "ok"], MemoryError),
    (["interrupt", "again_no_memory", "ok"], KeyboardInterrupt),  # kept before the MemoryError, raised instead
    (["no_memory", "ok", "interrupt"], KeyboardInterrupt),  # one that stops the program goes ahead of it
])
def test_every_job_of_a_batch_runs_whatever_one_leaves_pending(kinds, raised):
    # A job that asked to run again and left a MemoryError pending ended the batch there: the jobs after
    # it, already taken off the queue, were never run nor freed (their futures would wait for ever), and
    # a KeyboardInterrupt an earlier job raised was lost.
    again = kinds.index("again_no_memory") if "again_no_memory" in kinds else None

    async def main():
        with pytest.raises(raised):
            hooks.run_job_batch(kinds)
        notes = hooks.job_batch_notes()
        for index in range(len(kinds)):
            assert f"{index} ran" in notes, notes
            assert (f"{index} freed" in notes) == (index != again), notes  # that one is queued again
        if again is None:
            return
        for _ in range(1000):  # its second run comes at one of the loop's next turns
            if notes.count(f"{again} ran") == 2:
                break
            await asyncio.sleep(0)
            notes = hooks.job_batch_notes()
        assert notes[-2:] == [f"{again} ran", f"{again} freed"], notes

    asyncio.run(main())
