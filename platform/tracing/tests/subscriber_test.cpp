/*
 * Exercises the subscriber from its filtering rules up to spans carried by coroutines. Tests that
 * install something global run their body through in_child, which turns the body's bool into an
 * exit code, so this process keeps no subscriber. Inside a body the install calls return something
 * that tests true on failure, hence the many early returns of false. Output is observed through
 * Lines for formatted text, Capture for structured records and ProbeLayer for layer lifetime.
 */
#include "platform/tracing/subscriber.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/runtime/runtime.h"
#include "platform/tracing/format.h"
#include "platform/tracing/instrument.h"
#include "platform/tracing/testing.h"

namespace ploven::tracing {
namespace {

// The global subscriber can be set once per process, so every test that installs it runs its body
// in a child process; the body returns true when all its checks held.
template <class Body>
void in_child(Body body) {
  // The threadsafe style starts the test binary anew for the child instead of only forking, so the
  // body does not depend on what threads this process has. _Exit then skips static destructors and
  // exit handlers, so the exit code comes straight from the body's result.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A layer that reports its destruction and can decline everything.
class ProbeLayer final : public Layer {
 public:
  // The flag belongs to the test and is written from the destructor, so it has to outlive the
  // layer's destruction.
  ProbeLayer(std::atomic<bool>* dropped, bool declines = false) : dropped_(dropped), declines_(declines) {}
  ~ProbeLayer() override { dropped_->store(true); }
  bool enabled(const Metadata&) const override { return !declines_; }
  LevelFilter max_level_hint() const override { return declines_ ? LevelFilter::Off : LevelFilter::Trace; }

 private:
  std::atomic<bool>* dropped_;
  bool declines_;
};

// Gives a formatting layer a sink that owns a share of the text. The layer can therefore outlive
// the Lines that made it, as with the temporary Lines().layer() below, and the test can still read
// the text after handing the layer over.
struct Lines {
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  std::unique_ptr<Layer> layer(bool colour = false) const {
    auto sink = text;
    return std::make_unique<FmtLayer>(colour, [sink](std::string_view line) { sink->append(line); });
  }
  bool contains(std::string_view part) const { return text->find(part) != std::string::npos; }
};

TEST(Subscriber, FilterAndEveryLayerMustAdmit) {
  std::atomic<bool> dropped{false};
  std::vector<std::unique_ptr<Layer>> layers;
  layers.push_back(std::make_unique<ProbeLayer>(&dropped, true));
  Subscriber declining(EnvFilter::at(LevelFilter::Trace), std::move(layers));
  // The filter alone would admit Error at Trace; the one declining layer turns the answer to false
  // and pulls the threshold down from Trace to Off.
  EXPECT_FALSE(declining.enabled({Level::Error, "t", "event", false}));
  EXPECT_EQ(declining.max_level(), LevelFilter::Off);

  Subscriber plain(*EnvFilter::parse("info"), {});
  EXPECT_TRUE(plain.enabled({Level::Info, "t", "event", false}));
  EXPECT_FALSE(plain.enabled({Level::Debug, "t", "event", false}));
  EXPECT_EQ(plain.max_level(), LevelFilter::Info);
}

TEST(Settings, ReadEnvironment) {
  struct Case {
    const char* log;  // nullptr: unset
    const char* no_colour;
    Level probe;
    bool probe_enabled;
    bool colour;
  };
  // Text that does not parse acts like an unset variable: Info stays off. A NO_COLOR of 0 switches
  // colour off just as 1 does, as the value is not read as a boolean.
  const Case cases[] = {
      {nullptr, nullptr, Level::Warn, true, true},
      {nullptr, nullptr, Level::Info, false, true},
      {"not a directive!", "", Level::Info, false, true},
      {"debug", "1", Level::Debug, true, false},
      {"", "0", Level::Info, false, false},
  };
  for (const Case& c : cases) {
    c.log ? setenv("PLOVEN_LOG", c.log, 1) : unsetenv("PLOVEN_LOG");
    c.no_colour ? setenv("NO_COLOR", c.no_colour, 1) : unsetenv("NO_COLOR");
    const SubscriberSettings settings = settings_from_environment();
    EXPECT_EQ(settings.filter.enabled(c.probe, "x"), c.probe_enabled) << (c.log ? c.log : "(unset)");
    // Colour needs a terminal as well: the test's standard error may be one or not.
    EXPECT_EQ(settings.ansi_colour, c.colour && ::isatty(STDERR_FILENO) == 1) << (c.no_colour ? c.no_colour : "(unset)");
  }
  // The environment belongs to the whole process, so the last row's values would otherwise reach
  // later tests and their children.
  unsetenv("PLOVEN_LOG");
  unsetenv("NO_COLOR");
}

// Holds only while no test installs a subscriber in this process itself.
TEST(Tracing, NothingIsEnabledBeforeAnInstall) {
  EXPECT_FALSE(enabled(Level::Error, "x"));
  EXPECT_TRUE(Span::open(Level::Error, "x", "s").is_disabled());
  EXPECT_FALSE(subscriber_installed());
}

TEST(InstallDeathTest, DefaultFilterPrintsWarnAndAboveOnly) {
  in_child([] {
    Lines lines;
    auto capture = Capture::make();
    if (install_global_subscriber({}, lines.layer())) return false;
    if (install_tracing_layer(capture->layer())) return false;
    event(Level::Info, "ploven::x", "quiet");
    PLOVEN_EVENT(Level::Warn, "ploven::x", "loud", {"n", 1});
    event(Level::Error, "ploven::x", "louder");
    const Span info_span = Span::open(Level::Info, "ploven::x", "info.span");
    // Info is dropped before it reaches either layer, so the capture holds the two events at Warn
    // and Error and no span.
    return !lines.contains("quiet") && lines.contains("WARN ploven::x: loud n=1") &&
           lines.contains("ERROR ploven::x: louder") && info_span.is_disabled() && capture->opened().empty() &&
           capture->events().size() == 2;
  });
}

TEST(InstallDeathTest, SecondInstallSucceedsAndChangesNothing) {
  in_child([] {
    Lines first, second;
    if (install_global_subscriber({}, first.layer())) return false;
    // Reports success, yet neither the Trace filter nor the second layer takes effect: Info stays
    // hidden and the second text stays empty.
    if (install_global_subscriber({EnvFilter::at(LevelFilter::Trace), true}, second.layer())) return false;
    if (install_global_subscriber()) return false;
    event(Level::Info, "x", "hidden");
    event(Level::Warn, "x", "shown");
    return subscriber_installed() && first.contains("shown") && !first.contains("hidden") && second.text->empty();
  });
}

TEST(InstallDeathTest, FailsWhenAnotherSubscriberIsTheDefault) {
  in_child([] {
    Lines own, ours;
    // Sets the default directly, which is why subscriber_installed stays false although events
    // flow. The lambda builds the vector because an initialiser list cannot hand over move-only
    // layers.
    set_global_default(std::make_unique<Subscriber>(EnvFilter::at(LevelFilter::Trace), [&] {
      std::vector<std::unique_ptr<Layer>> layers;
      layers.push_back(own.layer());
      return layers;
    }()));
    const auto error = install_global_subscriber({}, ours.layer());
    event(Level::Info, "x", "to the earlier subscriber");
    auto refused = install_tracing_layer(Capture::make()->layer());
    return error && error->kind() == TelemetryError::Kind::AlreadyInstalled &&
           std::string(error->what()) == "a global tracing subscriber is already installed" && !subscriber_installed() &&
           own.contains("to the earlier subscriber") && ours.text->empty() && refused &&
           refused->kind() == TelemetryError::Kind::ReloadHandleNotInstalled;
  });
}

TEST(InstallDeathTest, LayerBeforeInstallIsRefusedAndDropped) {
  in_child([] {
    std::atomic<bool> dropped{false};
    const auto error = install_tracing_layer(std::make_unique<ProbeLayer>(&dropped));
    return error && dropped.load() &&
           std::string(error->what()) ==
               "ploven-telemetry's reload handle is not installed; call install_global_subscriber first";
  });
}

TEST(InstallDeathTest, SecondLayerReplacesAndDropsTheFirst) {
  in_child([] {
    std::atomic<bool> first_dropped{false}, second_dropped{false};
    if (install_global_subscriber({EnvFilter::at(LevelFilter::Info), false}, Lines().layer())) return false;
    if (install_tracing_layer(std::make_unique<ProbeLayer>(&first_dropped))) return false;
    if (first_dropped) return false;
    if (install_tracing_layer(std::make_unique<ProbeLayer>(&second_dropped, true))) return false;
    // The declining layer now disables records for the formatting layer too.
    return first_dropped && !second_dropped && !enabled(Level::Error, "x");
  });
}

TEST(InstallDeathTest, EventsCarryTheEnteredSpanChainAndRecordedFields) {
  in_child([] {
    Lines lines;
    auto capture = Capture::make();
    if (install_global_subscriber({EnvFilter::at(LevelFilter::Trace), false}, lines.layer())) return false;
    if (install_tracing_layer(capture->layer())) return false;
    {
      Span run = PLOVEN_SPAN(Level::Info, "ploven_core::event_loop", "workflow.run", {"run_id", "r1"});
      auto entered_run = run.enter();
      Span step = Span::open(Level::Info, "ploven_core::event_loop", "workflow.step");
      {
        auto entered_step = step.enter();
        step.record("otel.status_code", "OK");
        if (Span::current().id() != step.id()) return false;
        PLOVEN_EVENT(Level::Info, "ploven::lifecycle", "step_completed", {"duration_ms", 3u});
      }
      // The inner guard has gone and put back what was current before it, the run span.
      if (Span::current().id() != run.id()) return false;
      // copy alone keeps the step open once step is replaced by a disabled span. At the end of the
      // block it goes before run does, so the step closes first, as closed[0] expects.
      Span copy = step;  // the span stays open while a handle lives
      step = Span();
      if (!capture->closed().empty()) return false;
    }
    const auto closed = capture->closed();
    const auto events = capture->events();
    return lines.contains("workflow.run{run_id=\"r1\"}:workflow.step{otel.status_code=\"OK\"}: "
                          "ploven::lifecycle: step_completed duration_ms=3") &&
           closed.size() == 2 && closed[0].name == "workflow.step" && closed[1].name == "workflow.run" &&
           events.size() == 1 && events[0].span == "workflow.step" && Span::current().is_disabled();
  });
}

TEST(InstallDeathTest, ConcurrentEventsWhileLayersAreSwapped) {
  in_child([] {
    if (install_global_subscriber({EnvFilter::at(LevelFilter::Info), false}, std::make_unique<Layer>())) return false;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        while (!stop.load()) {
          Span span = Span::open(Level::Info, "x", "work");
          auto entered = span.enter();
          span.record("k", 1);
          event(Level::Info, "x", "tick");
        }
      });
    }
    std::vector<std::shared_ptr<Capture>> captures;
    for (int i = 0; i < 200; ++i) {
      captures.push_back(Capture::make());
      if (install_tracing_layer(captures.back()->layer())) return false;
    }
    // The threads refer to stop on this stack frame, so they are joined before it goes. Beyond the
    // install results, the check is that the child neither crashes nor hangs.
    stop = true;
    for (auto& t : threads) t.join();
    return true;
  });
}

}  // namespace
}  // namespace ploven::tracing

namespace ploven::tracing {
namespace {

rt::Task<std::string> hop_and_report() {
  // Everything of interest comes after a suspension point, where the task may go on elsewhere than
  // it began.
  co_await rt::yield_now();
  event(Level::Info, "x", "inside");
  co_return std::string(Span::current().is_disabled() ? "" : Span::current().record()->metadata().name);
}

TEST(InstallDeathTest, InstrumentedTaskKeepsItsSpanAcrossThreads) {
  in_child([] {
    auto capture = Capture::make();
    if (install_global_subscriber({EnvFilter::at(LevelFilter::Trace), false}, capture->layer())) return false;
    Span span = Span::open(Level::Info, "x", "workflow.run");
    // Spawned from a thread outside any task, so only the task-local can carry the span.
    const std::string seen = rt::block_on([](Span s) -> rt::Task<std::string> {
      // s is a parameter, not a capture, so the coroutine frame holds its own copy; a capture
      // would live in the closure, which the frame does not keep alive.
      co_return co_await rt::spawn(instrument(std::move(s), hop_and_report()));
    }(span));
    const auto events = capture->events();
    return seen == "workflow.run" && !events.empty() && events.back().span == "workflow.run" &&
           Span::current().is_disabled();
  });
}

}  // namespace
}  // namespace ploven::tracing
