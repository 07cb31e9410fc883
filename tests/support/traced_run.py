"""A child Python process that installs an exporter and runs the two-step workflow of
tests/support/two_steps.py, for the exporter tests: tracing is process-wide, so each test traces in a process
of its own."""

import os
import subprocess
import sys
import textwrap

WORKFLOW = textwrap.dedent(
    """
    import asyncio, sys
    from ploven import Workflow
    from support.two_steps import first, second

    async def main():
        result = await Workflow("traced", [first, second]).run()
        print(result.result)

    asyncio.run(main())
    """
)


def run_traced_child(setup, args, log_filter, env_changes=None):
    """Runs `setup` (code that installs the exporter; `sys.argv[1:]` are `args`), then the workflow, in
    a new interpreter with PLOVEN_LOG=`log_filter`. Asserts it printed the run's result; returns the
    completed process."""
    env = dict(os.environ, PLOVEN_LOG=log_filter, NO_COLOR="1", PYTHONPATH=os.pathsep.join(sys.path))
    env.update(env_changes or {})
    env = {name: value for name, value in env.items() if value is not None}
    code = "import sys\n" + textwrap.dedent(setup) + WORKFLOW
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=120, env=env)
    assert (done.returncode, done.stdout) == (0, "1\n"), done.stderr
    return done
