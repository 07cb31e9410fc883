// Put and search of 100,000 entries with 384-dimension embeddings through the memory store, in the
// in-memory and the Valkey backends, against a plain linear scan of the same vectors (cosine
// similarity of the query with every stored vector, best ten kept): the job banded search replaces.
// Prints operations per second and the ratio banded / linear (goal: >= 20 at 100,000 entries), once on
// a quiet machine and once with every core but one kept busy by spinning threads. Also the cost of the
// Valkey backend's list of every entry (what a search whose query shares no band reads instead) and of
// its connection per operation against one pooled connection doing the same command.
//
//   memory_bench [entries]          (default 100000; the Valkey part needs PLOVEN_BENCH_REDIS_URL)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "memory/backends/inmemory.h"
#include "memory/backends/valkey.h"
#include "memory/error.h"
#include "memory/memory.h"
#include "bench/support/busy_machine.h"
#include "platform/runtime/runtime.h"
#include "platform/valkey/client.h"

namespace {

using namespace ploven;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kDimensions = 384;
constexpr std::size_t kClusters = 2000;

// `prefix` and then `n`, appended: g++ 12 warns falsely of `"id" + std::to_string(n)` (-Wrestrict, GCC PR 105651).
std::string numbered(std::string_view prefix, std::size_t n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

// The vectors of the corpus: points around cluster centres, so that a query has real neighbours.
struct Corpus {
  std::vector<std::vector<float>> vectors;
  std::vector<std::vector<float>> queries;
};

Corpus make_corpus(std::size_t entries, std::size_t queries) {
  std::mt19937_64 random(42);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> centres(kClusters, std::vector<float>(kDimensions));
  for (auto& c : centres) for (float& x : c) x = normal(random);
  auto near = [&](const std::vector<float>& centre, float spread) {
    std::vector<float> v(centre);
    for (float& x : v) x += spread * normal(random);
    return v;
  };
  Corpus corpus;
  for (std::size_t i = 0; i < entries; ++i) corpus.vectors.push_back(near(centres[i % kClusters], 0.15f));
  for (std::size_t i = 0; i < queries; ++i) corpus.queries.push_back(near(corpus.vectors[(i * 7919) % entries], 0.05f));
  return corpus;
}

// Answers each text "v<i>" or "q<i>" with the corpus vector of that index.
class TableModel final : public llm::EmbeddingModel {
 public:
  explicit TableModel(const Corpus& corpus) : corpus_(corpus) {}
  std::string model_id() const override { return "table"; }
  std::uint32_t dimensions() const override { return kDimensions; }
  rt::Task<llm::EmbeddingResponse> embed(std::vector<std::string> texts) override {
    llm::EmbeddingResponse response;
    for (const std::string& text : texts) {
      const std::size_t i = std::stoul(text.substr(1));
      response.embeddings.push_back(text[0] == 'v' ? corpus_.vectors[i] : corpus_.queries[i]);
    }
    co_return response;
  }

 private:
  const Corpus& corpus_;
};

// The baseline: every stored vector normalised once, then a dot product with each per query.
struct LinearIndex {
  std::vector<float> rows;
  std::size_t count = 0;
  explicit LinearIndex(const Corpus& corpus) : count(corpus.vectors.size()) {
    rows.reserve(count * kDimensions);
    for (const auto& v : corpus.vectors) {
      float norm = 0;
      for (float x : v) norm += x * x;
      norm = std::sqrt(norm);
      for (float x : v) rows.push_back(x / norm);
    }
  }
  std::vector<std::pair<float, std::size_t>> search(const std::vector<float>& query, std::size_t k) const {
    std::vector<std::pair<float, std::size_t>> best;
    for (std::size_t i = 0; i < count; ++i) {
      const float* row = rows.data() + i * kDimensions;
      float dot = 0;
      for (std::size_t j = 0; j < kDimensions; ++j) dot += row[j] * query[j];
      best.emplace_back(dot, i);
    }
    std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(k), best.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    best.resize(k);
    return best;
  }
};

double per_second(Clock::duration elapsed, std::size_t ops) {
  return static_cast<double>(ops) / std::chrono::duration<double>(elapsed).count();
}

double put_rate(const memory::Memory& store, std::size_t entries) {
  const auto start = Clock::now();
  constexpr std::size_t kBatch = 1000;
  for (std::size_t first = 0; first < entries; first += kBatch) {
    std::vector<memory::MemoryEntry> batch;
    for (std::size_t i = first; i < std::min(entries, first + kBatch); ++i) {
      batch.push_back({numbered("id", i), numbered("v", i), nullptr});
    }
    rt::block_on(store.add(std::move(batch)));
  }
  return per_second(Clock::now() - start, entries);
}

struct SearchFigures {
  double rate = 0;
  double recall = 0;
  std::size_t failed = 0;
  std::string first_failure;
};

// Searches on `threads` tasks at once, each its share of the queries; also the share of queries whose
// best hit is the query's source entry (the recall of the pre-filter, as the linear scan has it), and
// the searches that failed (a busy server can miss the Valkey backend's response time-out).
SearchFigures search_rate(const memory::Memory& store, std::size_t queries, std::size_t entries) {
  std::atomic<std::size_t> found{0};
  std::atomic<std::size_t> failed{0};
  std::string first_failure;
  std::mutex failure_lock;
  const auto start = Clock::now();
  std::vector<rt::JoinHandle<void>> tasks;
  constexpr std::size_t kTasks = 8;
  for (std::size_t t = 0; t < kTasks; ++t) {
    tasks.push_back(rt::Runtime::shared().spawn(
        [](const memory::Memory& store, std::size_t t, std::size_t queries, std::size_t entries,
           std::atomic<std::size_t>& found, std::atomic<std::size_t>& failed, std::string& first_failure,
           std::mutex& failure_lock) -> rt::Task<void> {
          for (std::size_t i = t; i < queries; i += kTasks) {
            std::vector<memory::MemoryResult> results;
            try {
              const std::string query = numbered("q", i);
              results = co_await store.search(query, 5, std::nullopt);
            } catch (const memory::MemoryError& error) {
              if (failed++ == 0) {
                std::lock_guard guard(failure_lock);
                first_failure = error.what();
              }
              continue;
            }
            if (!results.empty() && results[0].id == numbered("id", (i * 7919) % entries)) ++found;
          }
        }(store, t, queries, entries, found, failed, first_failure, failure_lock)));
  }
  for (auto& task : tasks) rt::block_on([](rt::JoinHandle<void>& h) -> rt::Task<void> { co_await h; }(task));
  return {per_second(Clock::now() - start, queries), static_cast<double>(found) / static_cast<double>(queries),
          failed.load(), first_failure};
}

double linear_rate(const LinearIndex& index, const Corpus& corpus, std::size_t queries) {
  std::atomic<std::size_t> sink{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  constexpr std::size_t kThreads = 8;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < queries; i += kThreads) sink += index.search(corpus.queries[i], 10)[0].second;
    });
  }
  for (auto& th : threads) th.join();
  return per_second(Clock::now() - start, queries);
}

void report(const char* backend, double puts, const SearchFigures& banded, double linear) {
  std::printf("%-10s put %9.0f/s   banded search %9.0f/s (top hit right %5.1f%%)   linear scan %7.0f/s   ratio %6.1f\n",
              backend, puts, banded.rate, banded.recall * 100.0, linear, banded.rate / linear);
  if (banded.failed > 0) {
    std::printf("%-10s %zu searches failed, the first with: %s\n", backend, banded.failed, banded.first_failure.c_str());
  }
}

void run(const char* label, const Corpus& corpus, const LinearIndex& index, std::size_t entries, std::size_t queries) {
  std::printf("-- %s\n", label);
  auto in_memory = memory::Memory::create(std::make_shared<TableModel>(corpus), std::make_shared<memory::InMemoryBackend>());
  const double puts = put_rate(*in_memory, entries);
  report("in-memory", puts, search_rate(*in_memory, queries, entries),
         linear_rate(index, corpus, std::min<std::size_t>(queries, 400)));

  const char* url = std::getenv("PLOVEN_BENCH_REDIS_URL");
  if (url == nullptr) {
    std::printf("valkey     skipped: PLOVEN_BENCH_REDIS_URL is not set\n");
    return;
  }
  auto backend = std::make_shared<memory::ValkeyBackend>(url);
  backend->set_prefix("ploven-bench:" + std::to_string(std::random_device{}()) + ":");
  auto valkey = memory::Memory::create(std::make_shared<TableModel>(corpus), backend);
  const double valkey_puts = put_rate(*valkey, entries);
  report("valkey", valkey_puts, search_rate(*valkey, std::min<std::size_t>(queries, 4000), entries),
         linear_rate(index, corpus, std::min<std::size_t>(queries, 400)));

  // What a search pays when its query shares no band with any entry: the backend's list of every entry
  // (one SMEMBERS and one MGET of all ids, most of it the server's work), which the facade then scores.
  std::vector<double> list_ms;
  for (int i = 0; i < 3; ++i) {
    const auto listed = Clock::now();
    try {
      const std::size_t count = rt::block_on(backend->list()).size();
      if (count != entries) std::printf("valkey     list gave %zu entries, not %zu\n", count, entries);
    } catch (const memory::MemoryError& error) {
      std::printf("valkey     list failed: %s\n", error.what());
    }
    list_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - listed).count());
  }
  std::sort(list_ms.begin(), list_ms.end());
  std::printf("valkey     list of all %zu entries (a search's fallback when no band is shared): median %.0f ms\n",
              entries, list_ms[1]);

  // The connection per operation against one pooled connection: SCARD of the id set, 2000 times.
  constexpr int kOps = 2000;
  auto start = Clock::now();
  for (int i = 0; i < kOps; ++i) rt::block_on(backend->len());
  const double fresh = per_second(Clock::now() - start, kOps);
  valkey::Client client = rt::block_on(valkey::Client::connect(url));
  const std::string ids = backend->prefix() + "ids";
  start = Clock::now();
  for (int i = 0; i < kOps; ++i) rt::block_on(client.command("SCARD", ids));
  const double pooled = per_second(Clock::now() - start, kOps);
  std::printf("valkey     len with a connection per operation %8.0f/s, on a pooled connection %8.0f/s (x%.1f)\n",
              fresh, pooled, pooled / fresh);
  for (const std::string& key : rt::block_on(client.scan(backend->prefix() + "*"))) rt::block_on(client.command("DEL", key));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t entries = argc > 1 ? std::stoul(argv[1]) : 100000;
  const std::size_t queries = 20000;
  const Corpus corpus = make_corpus(entries, queries);
  const LinearIndex index(corpus);
  std::printf("memory_bench: %zu entries of %zu dimensions, %zu queries, 8 concurrent searches\n", entries,
              kDimensions, queries);
  run("quiet machine", corpus, index, entries, queries);
  {
    bench::BusyMachine busy;
    run("busy machine (all cores but one spinning)", corpus, index, entries, queries / 4);
  }
}
