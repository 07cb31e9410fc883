// The store facade: what `add` stores, how `search` and `search_local` score and order, the metadata
// filter, and the failures it reports.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "platform/error/error.h"
#include "memory/backends/inmemory.h"
#include "memory/error.h"
#include "memory/hash.h"
#include "memory/memory.h"
#include "memory/tests/support/fixtures.h"
#include "platform/runtime/runtime.h"

namespace ploven::memory {
namespace {

// Embeds a text as the counts of its letters (64 dimensions): texts sharing letters are close.
class LetterModel final : public llm::EmbeddingModel {
 public:
  std::string model_id() const override { return "letters"; }
  // Stays 64 whatever `dimension` is set to, so a test can make the model answer with vectors of
  // another length than it declares.
  std::uint32_t dimensions() const override { return 64; }
  // The texts are taken by value, so the coroutine owns them for as long as it runs. The call is
  // recorded before the failure check, which means a failing call counts too.
  rt::Task<llm::EmbeddingResponse> embed(std::vector<std::string> texts) override {
    ++calls;
    last_count = texts.size();
    if (fail) throw ServiceError::auth("no key");
    llm::EmbeddingResponse response;
    // This switch wins over `extra_vector`, since the extra vector is added inside the branch: the
    // answer is then empty, however many texts came in.
    if (!answer_nothing) {
      for (const std::string& text : texts) response.embeddings.push_back(vector_of(text, dimension));
      if (extra_vector) response.embeddings.push_back(vector_of("extra", dimension));
    }
    co_return response;
  }
  // Each byte adds 1 to component byte % dimension: 'a' is 97, so it lands at 33 with 64
  // dimensions and at 97 with 128. The 0.01 base keeps even an empty text from giving an all-zero
  // vector, and reading bytes as unsigned keeps the index from going negative.
  static std::vector<float> vector_of(const std::string& text, std::size_t dimension = 64) {
    std::vector<float> v(dimension, 0.01f);
    for (unsigned char c : text) v[c % dimension] += 1.0f;
    return v;
  }
  std::atomic<int> calls = 0;
  std::atomic<std::size_t> last_count = 0;
  // The switches below are plain fields, unlike the counters above, so set them only while no
  // embed call is running.
  bool fail = false;
  bool answer_nothing = false;
  bool extra_vector = false;
  std::size_t dimension = 64;
};

// Counts the calls a backend gets.
class CountingBackend final : public MemoryBackend {
 public:
  rt::Task<void> put(StoredEntry entry) override { return inner.put(std::move(entry)); }
  rt::Task<std::optional<StoredEntry>> get(std::string id) override { return inner.get(std::move(id)); }
  rt::Task<bool> remove(std::string id) override { return inner.remove(std::move(id)); }
  // This is a plain function that hands on the inner task, not a coroutine, so the count rises
  // when the method is called rather than when the task is awaited. The same goes for
  // search_by_bands.
  rt::Task<std::vector<StoredEntry>> list() override {
    ++lists;
    return inner.list();
  }
  rt::Task<std::uint64_t> len() override { return inner.len(); }
  rt::Task<std::vector<StoredEntry>> search_by_bands(std::vector<std::string> bands, std::uint64_t limit) override {
    ++band_searches;
    last_limit = limit;
    return inner.search_by_bands(std::move(bands), limit);
  }
  InMemoryBackend inner;
  std::atomic<int> lists = 0;
  std::atomic<int> band_searches = 0;
  // Holds the limit of the latest band search only.
  std::uint64_t last_limit = 0;
};

// An empty id asks `add` to generate one; metadata left out is JSON null.
MemoryEntry text(std::string id, std::string body, codec::Json metadata = nullptr) {
  return {std::move(id), std::move(body), std::move(metadata)};
}

// Takes a callable instead of a finished task, so an error thrown while the task is being made is
// caught as well as one thrown while it runs. Exceptions other than MemoryError pass through and
// fail the test.
std::string error_of(auto&& make_task) {
  try {
    rt::block_on(make_task());
  } catch (const MemoryError& e) {
    return e.what();
  }
  return "no error";
}

TEST(MemoryAdd, StoresHashesAndGeneratesIds) {
  auto model = std::make_shared<LetterModel>();
  auto backend = std::make_shared<InMemoryBackend>();
  auto memory = Memory::create(model, backend);
  // Ids come back in the order of the entries, the generated one first and the given one
  // unchanged.
  const auto ids = rt::block_on(memory->add({text("", "first text"), text("doc1", "second", codec::Json("m"))}));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].size(), 36u);
  // In the 36-character UUID text, index 14 opens the third group (8 + 1 + 4 + 1 characters come
  // before it) and holds the version digit.
  EXPECT_EQ(ids[0][14], '4');
  EXPECT_EQ(ids[1], "doc1");
  EXPECT_EQ(model->calls, 1);  // one call for the batch

  const StoredEntry stored = *rt::block_on(backend->get("doc1"));
  // Hashing the vector of "second" separately shows that the batch's second vector went to the
  // second entry and not to its neighbour.
  const EmbeddingHashes expected = memory_entry_embedding_hash(LetterModel::vector_of("second"));
  EXPECT_EQ(stored.elid, expected.elid);
  EXPECT_EQ(stored.simhash_hex, expected.simhash_hex);
  EXPECT_EQ(stored.bands, expected.bands);
  EXPECT_EQ(stored.text_simhash, compute_text_simhash("second"));
  EXPECT_EQ(stored.metadata, codec::Json("m"));

  // Local mode stores no embedding data.
  auto local = Memory::local(backend);
  rt::block_on(local->add({text("loc", "local text")}));
  const StoredEntry plain = *rt::block_on(backend->get("loc"));
  EXPECT_FALSE(plain.elid);
  EXPECT_FALSE(plain.simhash_hex);
  EXPECT_TRUE(plain.bands.empty());

  // An empty batch still asks the model.
  EXPECT_TRUE(rt::block_on(memory->add({})).empty());
  EXPECT_EQ(model->calls, 2);
  EXPECT_EQ(model->last_count, 0u);
}

TEST(MemoryAdd, ModelFailuresStoreNothing) {
  auto model = std::make_shared<LetterModel>();
  auto backend = std::make_shared<InMemoryBackend>();
  auto memory = Memory::create(model, backend);
  model->fail = true;
  EXPECT_EQ(error_of([&] { return memory->add({text("a", "x")}); }),
            "embedding model error: " + std::string(ServiceError::auth("no key").what()));
  model->fail = false;
  model->answer_nothing = true;
  EXPECT_EQ(error_of([&] { return memory->add({text("a", "x")}); }).rfind("embedding model error: ", 0), 0u);
  EXPECT_EQ(error_of([&] { return memory->search("x", 1, std::nullopt); }),
            "embedding model error: embedding model returned no vectors");
  // Checked before the next case so that it covers the model failures above: neither a throwing
  // model nor an empty answer leaves an entry behind.
  EXPECT_EQ(rt::block_on(backend->len()), 0u);
  // The model still answers with no vectors here, yet the serialization error is the one reported,
  // so the nesting depth is checked before the model's answer is judged.
  EXPECT_EQ(error_of([&] { return memory->add({text("deep", "x", testing::nested(127))}); }),
            "serialization error: recursion limit exceeded");
}

TEST(MemoryAdd, AnswersThatCannotBeMatchedToTheTextsAreRefused) {
  auto model = std::make_shared<LetterModel>();
  auto backend = std::make_shared<InMemoryBackend>();
  auto memory = Memory::create(model, backend);
  model->extra_vector = true;
  // Two texts and the one extra vector make 3. The search below embeds a single query, so its
  // count is 2.
  EXPECT_EQ(error_of([&] { return memory->add({text("a", "x"), text("b", "y")}); }),
            "embedding model error: embedding model returned 3 vectors for 2 texts");
  EXPECT_EQ(error_of([&] { return memory->search("x", 1, std::nullopt); }),
            "embedding model error: embedding model returned 2 vectors for 1 texts");
  model->extra_vector = false;
  model->dimension = 10;  // cannot be hashed: refused by the hash, and not learned
  EXPECT_EQ(error_of([&] { return memory->add({text("a", "x")}); }),
            "ELID error: Invalid dimension: got 10, expected range (64, 2048)");
  model->dimension = 64;
  // The first add that succeeds fixes the memory's dimension at 64; the refused 10 before it left
  // no trace.
  rt::block_on(memory->add({text("a", "x")}));
  model->dimension = 128;  // another model behind the same memory: its hashes would score noise
  const std::string changed =
      "embedding model error: embedding model returned a vector of 128 dimensions, but this memory's vectors have 64";
  EXPECT_EQ(error_of([&] { return memory->search("x", 1, std::nullopt); }), changed);
  EXPECT_EQ(error_of([&] { return memory->add({text("b", "y")}); }), changed);
  EXPECT_EQ(rt::block_on(backend->len()), 1u);
}

TEST(MemorySearch, LimitZeroAndLocalMode) {
  auto backend = std::make_shared<CountingBackend>();
  auto local = Memory::local(backend);
  // A limit of zero is answered before the model is needed, so even a memory without one returns
  // an empty list; the same search with limit 1 fails below.
  EXPECT_TRUE(rt::block_on(local->search("q", 0, std::nullopt)).empty());
  EXPECT_TRUE(rt::block_on(local->search_local("q", 0, std::nullopt)).empty());
  EXPECT_EQ(backend->lists + backend->band_searches, 0);
  EXPECT_EQ(error_of([&] { return local->search("q", 1, std::nullopt); }),
            "no embedding model configured \xE2\x80\x94 use Memory::new() instead of Memory::local()");
}

TEST(MemorySearch, BandsFirstThenEverythingAndBestFirst) {
  auto model = std::make_shared<LetterModel>();
  auto backend = std::make_shared<CountingBackend>();
  auto memory = Memory::create(model, backend);
  rt::block_on(memory->add({text("cats", "the cat sat on the mat"), text("dogs", "dogs bark at night"),
                            text("cats2", "the cat sat on the hat")}));
  const auto results = rt::block_on(memory->search("the cat sat on the mat", 2, std::nullopt));
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0].id, "cats");
  // The query equals the stored text, so both give the same vector and the same hashes, and the
  // score is exactly 1.0 with no rounding to allow for.
  EXPECT_EQ(results[0].score, 1.0);
  EXPECT_EQ(backend->last_limit, 6u);  // three times the wanted number
  for (std::size_t i = 1; i < results.size(); ++i) EXPECT_GE(results[i - 1].score, results[i].score);

  // No band shared: every entry is scored. Entries without embedding data score by text SimHash.
  rt::block_on(Memory::local(backend)->add({text("plain", "zzzz qqqq")}));
  // The search above may have listed the backend too, so the check below measures the difference
  // and not the total.
  const int lists_before = backend->lists;
  // Bytes 1 to 3 raise components 1 to 3, while the stored letters and spaces raise components 32
  // to 58, so the query vector has no peak in common with a stored one. The limit of 10 exceeds
  // the four entries, so none is cut off.
  const auto all = rt::block_on(memory->search("\x01\x02\x03", 10, std::nullopt));
  EXPECT_EQ(backend->lists, lists_before + 1);
  EXPECT_EQ(all.size(), 4u);
}

TEST(MemorySearch, ScoringRulesForEachShapeOfEntry) {
  auto model = std::make_shared<LetterModel>();
  auto backend = std::make_shared<InMemoryBackend>();
  auto memory = Memory::create(model, backend);
  const EmbeddingHashes query = memory_entry_embedding_hash(LetterModel::vector_of("query"));
  StoredEntry simhash_only = testing::entry("simhash-only");
  // With no ELID to compare, the embedding SimHash decides; copied from the query's own hash, it
  // scores 1.0.
  simhash_only.simhash_hex = query.simhash_hex;
  StoredEntry bad_elid = testing::entry("bad-elid");
  // Spaces and capitals lie outside the base32hex alphabet, and "zz" is not hexadecimal, so
  // neither form can be read. The search must carry on with a score of 0.0 instead of failing.
  bad_elid.elid = "NOT AN ELID";
  bad_elid.simhash_hex = "zz";
  StoredEntry text_only = testing::entry("text-only");
  text_only.text_simhash = compute_text_simhash("query");
  for (auto e : {simhash_only, bad_elid, text_only}) rt::block_on(backend->put(e));
  std::map<std::string, double> scores;
  for (const auto& r : rt::block_on(memory->search("query", 10, std::nullopt))) scores[r.id] = r.score;
  EXPECT_EQ(scores["simhash-only"], 1.0);
  EXPECT_EQ(scores["bad-elid"], 0.0);
  EXPECT_EQ(scores["text-only"], 1.0);
}

TEST(MemorySearch, LocalSearchOrdersStablyAndFilters) {
  auto backend = std::make_shared<InMemoryBackend>();
  auto memory = Memory::local(backend);
  // All three share one text and so one score, which leaves the metadata alone to decide the
  // filtered search and the listing order alone to decide the unfiltered one.
  rt::block_on(memory->add({text("en", "hello world", codec::parse_json(R"({"lang":"en","year":2020})")),
                            text("de", "hello world", codec::parse_json(R"({"lang":"de"})")),
                            text("none", "hello world")}));
  const auto filtered = rt::block_on(memory->search_local("hello world", 5, codec::parse_json(R"({"lang":"en"})")));
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0].id, "en");
  // Equal scores keep the backend's listing order.
  const auto listed = rt::block_on(backend->list());
  const auto all = rt::block_on(memory->search_local("hello world", 5, std::nullopt));
  ASSERT_EQ(all.size(), 3u);
  // Compared with the backend's own listing, not the order of adding, since only the former is
  // promised here.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(all[i].id, listed[i].id);
}

TEST(MetadataFilter, Matching) {
  // Object filters match by containment, also inside nested objects: {"x":1} accepts
  // {"x":1,"y":2}. Everything else must be equal as a whole, so ["a"] does not match ["a","b"],
  // and 1 does not match 1.0. An empty object filter still demands an object, which is why it
  // refuses null.
  const struct {
    const char* value;
    const char* filter;
    bool matches;
  } cases[] = {
      {R"({"lang":"en","year":2020})", R"({"lang":"en"})", true},
      {R"({"lang":"de"})", R"({"lang":"en"})", false},
      {"null", R"({"lang":"en"})", false},
      {"null", "{}", false},
      {R"({"a":1})", "{}", true},
      {R"({"tags":["a","b"]})", R"({"tags":["a"]})", false},
      {R"({"n":1})", R"({"n":1.0})", false},
      {R"({"n":{"x":1,"y":2}})", R"({"n":{"x":1}})", true},
      {"[1,2]", "[1,2]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metadata_matches(codec::parse_json(c.value), codec::parse_json(c.filter)), c.matches)
        << c.value << " / " << c.filter;
  }
}

TEST(MemoryTracing, SpansAndEvents) {
  auto memory = Memory::local(std::make_shared<InMemoryBackend>());
  rt::block_on(memory->add({text("a", "x")}));
  rt::block_on(memory->search_local("x", 3, std::nullopt));
  // A flag ends up true only if its event was captured and carried the right span: a missing event
  // leaves it false, and one logged under another span sets it to false.
  bool added = false;
  bool searched = false;
  for (const auto& e : testing::trace().events()) {
    if (e.message == "added entries to memory") added = e.span == "add";
    if (e.message == "local search complete") searched = e.span == "search_local";
  }
  EXPECT_TRUE(added);
  EXPECT_TRUE(searched);
}

}  // namespace
}  // namespace ploven::memory
