"""scripts/check-coroutine-rules refuses a virtual task function taking a const& or a view (std::string_view,
std::span), each case on a small tree of its own (the checkout itself is checked by scripts/run-tests)."""

import pytest

from support.check_scripts import run_check_on


# A tree the check accepts: awaits after a handler, the words in comments and literals, and the
# declarations the check leaves to review.
CLEAN = {
    "engine/after.cpp": """\
rt::Task<void> f() {
  bool failed = false;
  try {
    co_await g();
  } catch (const std::exception&) {  // co_await report() here would be wrong
    /* co_await later */ failed = true;
    log("co_await in a string");
    auto script = R"js(try {} catch (e) { co_await x; })js";
  }
  if (failed) co_await report();
  constexpr int kMany = 1'000'000;
}
""",
    "engine/api.h": """\
class Api {
 public:
  virtual rt::Task<int> by_value(Options options) = 0;
  virtual int size(const Options& options) const = 0;
  virtual rt::Task<void> on(std::function<void(const Event&)> handler, Context& context) = 0;
  virtual rt::Task<void> each(std::function<void(std::string_view, std::span<const float>)> sink) = 0;
  virtual rt::Task<void> say(std::string text, std::vector<float> samples) = 0;
  virtual std::size_t count(std::string_view text, std::span<const float> samples) const = 0;
  virtual rt::Task<void> traced(trace::Span span, std::string_view_like text) = 0;
  rt::Task<int> awaited_at_once(const Options& options);
  rt::Task<int> parsed_at_once(std::string_view text);
  // virtual rt::Task<int> old(const Options& options) = 0;
};
""",
}


def run_check(root, files):
    return run_check_on("check-coroutine-rules", root, files)


def test_a_tree_that_keeps_the_rules_passes(tmp_path):
    result = run_check(tmp_path, CLEAN)
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize(
    ("file", "text", "message"),
    [
        pytest.param("b.h", "class B {\n  virtual rt::Task<int> run(std::string name,\n                            "
                     "const Options& options) = 0;\n};\n",
                     "b.h:3: virtual task function `run` takes a const& parameter", id="virtual, two lines"),
        pytest.param("b.h", "  rt::Task<void> cancel(const Job& job) override { co_return; }\n",
                     "b.h:1: virtual task function `cancel` takes a const& parameter", id="inline override"),
        pytest.param("b.h", "  Task<std::pair<int, int>> f(int n, Options const& o = {}) final;\n",
                     "b.h:1: virtual task function `f` takes a const& parameter", id="const after, final"),
        pytest.param("b.h", "  virtual rt::Task<Stream> synthesize_stream(std::string text, std::string_view hint,\n"
                     "                                          Options options);\n",
                     "b.h:1: virtual task function `synthesize_stream` takes a view parameter", id="string_view"),
        pytest.param("b.h", "  rt::Task<void> write(std::span<const std::uint8_t> bytes) override;\n",
                     "b.h:1: virtual task function `write` takes a view parameter", id="span, override"),
        pytest.param("b.h", "  rt::Task<int> f(std::optional<std::wstring_view> name) final { co_return 0; }\n",
                     "b.h:1: virtual task function `f` takes a view parameter", id="a view inside, final"),
    ],
)
def test_a_break_of_the_rules_fails_naming_its_line(tmp_path, file, text, message):
    result = run_check(tmp_path, dict(CLEAN, **{file: text}))
    assert result.returncode == 1
    assert message in result.stdout
