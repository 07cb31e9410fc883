"""The Prometheus metrics endpoint: init_prometheus serves an empty exposition over real HTTP, binds
loopback unless told otherwise, and installs its recorder once per process. Each scenario runs in a
child process, since the recorder is process-wide."""

import os
import subprocess
import sys
import textwrap

import pytest

from ploven import init_prometheus


def run_child(body):
    script = textwrap.dedent(
        """
        import socket, urllib.request
        import ploven
        from ploven import init_prometheus

        def scrape(port, host="127.0.0.1"):
            with urllib.request.urlopen(f"http://{host}:{port}/metrics", timeout=30) as reply:
                return reply.status, reply.headers["Content-Type"], reply.read()

        def listening_addresses(port):
            # the local addresses that listen on `port`, from the kernel socket table
            found = []
            with open("/proc/net/tcp") as table:
                for line in table.readlines()[1:]:
                    local, state = line.split()[1], line.split()[3]
                    address, port_hex = local.split(":")
                    if state == "0A" and int(port_hex, 16) == port:  # LISTEN
                        found.append(socket.inet_ntoa(bytes.fromhex(address)[::-1]))
            return found

        def error_of(call):
            try:
                call()
            except RuntimeError as e:
                return str(e)
        """
    ) + textwrap.dedent(body)
    env = dict(os.environ, PLOVEN_TESTING="1", PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_serves_an_empty_exposition_on_loopback():
    out = run_child(
        """
        assert init_prometheus(0) is None
        port = ploven._testing.prometheus_port()
        status, content_type, body = scrape(port)
        assert (status, body) == (200, b""), (status, body)
        assert content_type.startswith("text/plain")
        assert listening_addresses(port) == ["127.0.0.1"]
        print("ok")
        """
    )
    assert out == "ok\n"


def test_names_another_address_when_asked():
    out = run_child(
        """
        init_prometheus(0, address="0.0.0.0")
        port = ploven._testing.prometheus_port()
        print(listening_addresses(port), scrape(port)[0])
        """
    )
    assert out == "['0.0.0.0'] 200\n"


def test_second_calls_fail_with_the_listener_or_recorder_message():
    out = run_child(
        """
        init_prometheus(0)
        port = ploven._testing.prometheus_port()
        print(error_of(lambda: init_prometheus(port)))
        print(error_of(lambda: init_prometheus(0)))
        print(scrape(port)[0])
        """
    )
    same_port, other_port, status = out.splitlines()
    assert same_port == "Workflow error: init_prometheus failed: failed to create HTTP listener: Address already in use"
    assert other_port == ("Workflow error: init_prometheus failed: failed to install exporter as global recorder: "
                          "attempted to set a recorder after the metrics system was already initialized")
    assert status == "200"


@pytest.mark.parametrize("port, error", [(65536, OverflowError), (-1, OverflowError), ("9090", TypeError), (1.0, TypeError)])
def test_port_argument_errors(port, error):
    with pytest.raises(error):
        init_prometheus(port)
