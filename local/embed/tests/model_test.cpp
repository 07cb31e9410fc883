// The model around a backend's engine, over a stand-in backend whose engine is a number and whose call
// does what the case asks: the slot's life cycle as a model sees it, what a failure of a call becomes on
// either road (the blocking pool, the calling thread), an unload during a call, the adapter, and the
// catalogue row a model's options ask for.

#include "local/embed/model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/error/error.h"
#include "platform/runtime/runtime.h"

namespace ploven::local::embed {
namespace {

// The backend error type the session is instantiated with. The kind survives only as a prefix of
// the text, which is how the cases tell an error the backend threw itself ("own: ") from one the
// session wrapped ("failed: ").
class StandInError : public Error {
 public:
  enum class Kind { Load, Own, Failed };
  StandInError(Kind kind, std::string message)
      : Error((kind == Kind::Load ? "load: " : kind == Kind::Own ? "own: " : "failed: ") + message) {}
};

// The generation is the number of the load that made the engine, so an answer shows which load
// served it.
struct StandInEngine {
  int generation = 0;
};

/// What a call's work does: answers one vector per text (the engine's generation in each), throws, or
/// waits for `release` after saying so on `started`.
struct Behaviour {
  enum class Act { Answer, ThrowOwn, ThrowCancelled, ThrowOther, ThrowNoMemory, WaitThenAnswer } act = Act::Answer;
  bool in_place = false;
  // Shared because a Behaviour is copied into nested lambdas, and a promise itself cannot be
  // copied. It can be fulfilled once, so a waiting Behaviour serves a single call.
  std::shared_ptr<std::promise<void>> started{};
  std::shared_future<void> release{};
};

// Runs inside the job, with the engine already loaded. The throwing acts leave from the switch;
// the other two fall out of it to the common answer, so two texts on generation 1 give {{1}, {1}}.
Vectors act(const Behaviour& behaviour, const StandInEngine& engine, std::size_t texts) {
  switch (behaviour.act) {
    case Behaviour::Act::ThrowOwn:
      throw StandInError(StandInError::Kind::Own, "refused");
    case Behaviour::Act::ThrowCancelled:
      throw rt::Cancelled();
    case Behaviour::Act::ThrowOther:
      throw std::runtime_error("boom");
    case Behaviour::Act::ThrowNoMemory:
      throw std::bad_alloc();
    case Behaviour::Act::WaitThenAnswer:
      // Signals before it blocks, so whoever waits on `started` knows that the call already holds
      // its engine.
      behaviour.started->set_value();
      behaviour.release.wait();
      break;
    case Behaviour::Act::Answer:
      break;
  }
  return Vectors(texts, std::vector<float>{static_cast<float>(engine.generation)});
}

// The smallest model the session accepts: it supplies a way to load an engine and a job to run on
// it, and leaves the slot, the choice of thread and the handling of errors to the base class.
class StandInModel final : public EmbeddingSession<StandInEngine, StandInError> {
 public:
  // The function given here builds the error for a failure the session does not know, which is
  // where the "failed: " in front of "boom" comes from.
  StandInModel()
      : EmbeddingSession([](std::string text) { return StandInError(StandInError::Kind::Failed, std::move(text)); },
                         "the stand-in engine") {}

  rt::Task<Vectors> embed(std::vector<std::string> texts, Behaviour behaviour = {}) const {
    // Both lambdas capture the Behaviour by value, so the job does not depend on this coroutine's
    // parameter when it runs on another thread.
    auto prepare = [behaviour](std::size_t) {
      auto run = [behaviour](StandInEngine& engine, std::span<const std::string> texts, const rt::CancelToken&) {
        return act(behaviour, engine, texts.size());
      };
      return EmbeddingJob<StandInEngine>{run, behaviour.in_place};
    };
    co_return co_await embed_with(std::move(texts), prepare);
  }

  std::string model_id() const { return "org/stand-in"; }
  std::size_t dimensions() const { return 1; }

  // Mutable because `load_engine` is const yet has to count its runs.
  mutable std::atomic<int> loads{0};
  std::atomic<bool> refuse_load{false};

 private:
  rt::Task<std::shared_ptr<StandInEngine>> load_engine() const override {
    // Counted before the refusal, so a refused load uses up a generation too.
    const int generation = ++loads;
    if (refuse_load) throw StandInError(StandInError::Kind::Load, "no files");
    co_return std::make_shared<StandInEngine>(StandInEngine{generation});
  }
};

const std::vector<std::string> kTwo = {"a", "b"};

TEST(EmbeddingSession, LoadsOnceForItsCallsAndAgainAfterAnUnload) {
  StandInModel model;
  // The slot is still empty here, so a load made for no texts would show in the counter.
  EXPECT_TRUE(rt::block_on(model.embed({})).empty());
  EXPECT_EQ(model.loads.load(), 0) << "an empty call loads nothing";
  EXPECT_FALSE(rt::block_on(model.is_loaded()));

  EXPECT_EQ(rt::block_on(model.embed(kTwo)), Vectors(2, {1.0F}));
  // Loading a filled slot must keep the engine: a second load would make the next answer 2 and the
  // counter 2.
  rt::block_on(model.load());
  EXPECT_EQ(rt::block_on(model.embed(kTwo)), Vectors(2, {1.0F}));
  EXPECT_EQ(model.loads.load(), 1);
  EXPECT_TRUE(rt::block_on(model.is_loaded()));

  rt::block_on(model.unload());
  // The second unload meets an empty slot and must pass without an error.
  rt::block_on(model.unload());
  EXPECT_FALSE(rt::block_on(model.is_loaded()));
  EXPECT_EQ(rt::block_on(model.embed(kTwo)), Vectors(2, {2.0F})) << "the call loads the emptied slot again";
}

TEST(EmbeddingSession, AFailedLoadLeavesTheSlotEmptyAndTheNextCallTriesAgain) {
  StandInModel model;
  model.refuse_load = true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      rt::block_on(model.embed(kTwo));
      ADD_FAILURE() << "a refused load embedded";
    } catch (const StandInError& error) {
      EXPECT_STREQ(error.what(), "load: no files");
    }
    EXPECT_FALSE(rt::block_on(model.is_loaded()));
  }
  model.refuse_load = false;
  // The two refused attempts took generations 1 and 2, so the first engine that loads is number 3.
  EXPECT_EQ(rt::block_on(model.embed(kTwo)), Vectors(2, {3.0F}));
}

// On the pool and on the calling thread alike: the backend's error, a cancellation and a want of memory
// pass as they are, any other failure becomes the backend's error of the model's kind; the model stays loaded and usable.
TEST(EmbeddingSession, AFailedCallPassesItsOwnErrorAndCancellationAndWrapsTheRest) {
  using Act = Behaviour::Act;
  struct Case {
    Act act;
    const char* text;  // of the StandInError the call fails with; nullptr: rt::Cancelled
  };
  const Case cases[] = {{Act::ThrowOwn, "own: refused"},
                        {Act::ThrowCancelled, nullptr},
                        {Act::ThrowOther, "failed: boom"},
                        {Act::ThrowNoMemory, "std::bad_alloc"}};
  // A fresh model for each road, so that both expect generation 1 and a single load at the end.
  for (bool in_place : {false, true}) {
    StandInModel model;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.text ? c.text : "cancelled") + (in_place ? " in place" : " on the pool"));
      try {
        rt::block_on(model.embed(kTwo, {c.act, in_place}));
        ADD_FAILURE() << "the call did not fail";
      } catch (const StandInError& error) {
        // In the cancellation case there is no expected text; the placeholder matches no error, so
        // a cancellation wrapped as a StandInError fails here.
        EXPECT_STREQ(error.what(), c.text ? c.text : "(a cancellation)");
      } catch (const rt::Cancelled&) {
        EXPECT_EQ(c.text, nullptr) << "a failure became a cancellation";
      } catch (const std::bad_alloc& error) {
        // The text of `what()` is up to the standard library; libstdc++ and libc++ both give
        // "std::bad_alloc".
        EXPECT_STREQ(error.what(), c.text);
      }
      EXPECT_TRUE(rt::block_on(model.is_loaded()));
    }
    // Still generation 1 after four failed calls: none of them emptied the slot or caused another
    // load.
    EXPECT_EQ(rt::block_on(model.embed(kTwo, {Act::Answer, in_place})), Vectors(2, {1.0F}));
    EXPECT_EQ(model.loads.load(), 1);
  }
}

// The order carries the test: the call starts and holds its engine, the unload empties the slot,
// and only then is the call released.
TEST(EmbeddingSession, AnUnloadLetsTheCallInFlightKeepItsEngine) {
  StandInModel model;
  rt::block_on(model.load());
  std::promise<void> release;
  Behaviour waiting{Behaviour::Act::WaitThenAnswer, false, std::make_shared<std::promise<void>>(),
                    release.get_future().share()};
  std::future<void> started = waiting.started->get_future();
  // Needs a thread of its own, since `block_on` holds its caller until the call ends. Without
  // `std::launch::async` the work could be deferred to `get()`, and the wait on `started` would
  // never return.
  auto call = std::async(std::launch::async, [&] { return rt::block_on(model.embed(kTwo, waiting)); });
  started.wait();
  // Has to return while the call is still blocked; an unload that waited for the call would hang,
  // because the release comes after it.
  rt::block_on(model.unload());
  EXPECT_FALSE(rt::block_on(model.is_loaded()));
  release.set_value();
  // The answer carries generation 1, from the engine the call kept; the next call finds the slot
  // empty and loads generation 2.
  EXPECT_EQ(call.get(), Vectors(2, {1.0F}));
  EXPECT_EQ(rt::block_on(model.embed(kTwo)), Vectors(2, {2.0F}));
}

TEST(EmbeddingSession, TheAdapterNamesTheModelAndMakesTheBackendsErrorAProviderError) {
  const auto model = std::make_shared<StandInModel>();
  const llm::EmbeddingModelPtr adapter = embedding_adapter<StandInError>(model, "stand-in");
  EXPECT_EQ(adapter->model_id(), "org/stand-in");
  EXPECT_EQ(adapter->dimensions(), 1U);
  const llm::EmbeddingResponse response = rt::block_on(adapter->embed(kTwo));
  EXPECT_EQ(response.model, "org/stand-in");
  EXPECT_EQ(response.embeddings, Vectors(2, {1.0F}));
  model->refuse_load = true;
  // The first embed left an engine in the slot, and with it the refusal would never be reached;
  // emptying the slot forces the adapter's next call to load.
  rt::block_on(model->unload());
  try {
    rt::block_on(adapter->embed(kTwo));
    ADD_FAILURE() << "a refused load embedded";
  } catch (const ServiceError& error) {
    // The adapter puts its own name and " error: " in front of the backend's text, which keeps its
    // "load: " prefix.
    EXPECT_STREQ(error.what(), "stand-in error: load: no files");
  }
}

TEST(EmbeddingSession, OptionsAskForTheirCatalogueRowOrTheDefault) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string_view> row;  // nothing: no row of that name
  };
  // No name at all asks for the default row, but a name that matches nothing does not fall back to
  // it; the leading blank is not trimmed.
  const Case cases[] = {{std::nullopt, kDefaultEmbeddingModel},
                        {"bgebaseenv15", "BGEBaseENV15"},
                        {" BGEBaseENV15", std::nullopt},
                        {"", std::nullopt}};
  for (const Case& c : cases) {
    llm::EmbedOptions options;
    options.model_name = c.name;
    std::string name;
    const std::optional<EmbeddingModelEntry> entry = requested_entry(options, name);
    // `name` is filled in even when no row is found, and in the caller's spelling: "bgebaseenv15"
    // stays in lower case while the entry says "BGEBaseENV15".
    EXPECT_EQ(name, c.name.value_or(std::string(kDefaultEmbeddingModel)));
    ASSERT_EQ(entry.has_value(), c.row.has_value()) << name;
    if (entry) {
      EXPECT_EQ(entry->name, *c.row);
    }
  }
}

}  // namespace
}  // namespace ploven::local::embed
