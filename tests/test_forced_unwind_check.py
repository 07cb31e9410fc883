"""scripts/check-forced-unwind refuses a `catch (...)` that may swallow the forced unwind ending a Python
thread, each case on a small tree of its own (the checkout itself is checked by scripts/run-tests)."""

import pytest

from support.check_scripts import run_check_on


# Handlers the check accepts: the macro, a forced-unwind handler written out before the catch-all, one
# that always rethrows after its cleanup, a marked one, and catch-alls only in comments and strings.
ACCEPTED = """\
void a() {
  try { f(); } PLOVEN_CATCH_ALL { g(); }
  try {
    f();
  } catch (const abi::__forced_unwind&) {
    park_forever();
  } catch (...) {
    g();
  }
  try { f(); } catch (...) {
    if (done) throw;
    cleanup({1'000});
    throw;
  }
  try { f(); } catch (...) {  // not on a forced unwind's path: a queue's push, no Python code
  }
  // a note about catch (...) { return; }
  const char* text = "catch (...) {}";
}
"""


def run_check(root, files):
    return run_check_on("check-forced-unwind", root, files)


def test_catch_alls_that_let_the_unwinding_through_pass(tmp_path):
    result = run_check(tmp_path, {"python/bind/a.cpp": ACCEPTED, "platform/runtime/b.h": ACCEPTED,
                                  "engine/c.cpp": "try { f(); } catch (...) {}\n"})  # not a Python thread's
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize(
    ("name", "text", "place"),
    [
        pytest.param("python/a.cpp", "x;\ntry { f(); } catch (...) { g(); }\n", "python/a.cpp:2", id="swallows"),
        pytest.param("platform/runtime/b.h", "try { f(); } catch ( ... ) {}\n", "platform/runtime/b.h:1",
                     id="empty handler"),
        pytest.param("python/c.cpp", "try { f(); } catch (...) {\n  if (x) throw;\n}\n", "python/c.cpp:1",
                     id="rethrows only sometimes"),
        pytest.param("python/d.cpp", "try { f(); } catch (...) {\n  if (x) return;\n  throw;\n}\n",
                     "python/d.cpp:1", id="may return first"),
        pytest.param("python/e.cpp", "try { f(); } catch (const std::bad_alloc&) {\n} catch (...) {\n}\n",
                     "python/e.cpp:2", id="after another handler"),
        pytest.param("python/f.cpp", "try { f(); } catch (...) {  // no Python code\n}\n", "python/f.cpp:1",
                     id="comment without the mark"),
    ],
)
def test_a_catch_all_that_may_swallow_it_fails(tmp_path, name, text, place):
    result = run_check(tmp_path, {"python/ok.cpp": ACCEPTED, name: text})
    assert result.returncode == 1
    assert f"{place}: catch (...) may swallow" in result.stdout
    assert result.stdout.count(": catch (...) may swallow") == 1, result.stdout
