"""A process that exits while synchronous steps it gave up on still run Python code ends cleanly."""

import os
import subprocess
import sys
import textwrap

import pytest

import ploven

SCRIPT = textwrap.dedent(
    """
    import asyncio, time
    from ploven import StartEvent, Workflow, step

    ballast = [[i] for i in range(300_000)]  # makes the interpreter's shutdown take a while

    @step
    def spin(ctx, ev: StartEvent):
        while True:  # gives the lock up and takes it back all the time, for ever
            {body}

    async def main():
        try:
            await Workflow("abandoned", [spin], timeout=0.2).run()
        except TimeoutError:
            print("timed out")

    asyncio.run(main())
    """
)


@pytest.mark.parametrize(
    "body",
    [
        "time.sleep(0.001)",  # the interpreter takes the lock back
        "ctx.get('missing'); time.sleep(0.0005)",  # ploven takes it back after a blocking call
    ],
)
def test_exit_with_abandoned_sync_steps_running(body):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(ploven.__file__)))
    done = subprocess.run([sys.executable, "-c", SCRIPT.format(body=body)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "timed out"), done.stderr
    assert "Fatal Python error" not in done.stderr
