/*
 * Turns texts into stored entries with similarity hashes and ranks stored entries against a query.
 * Adding hashes the texts, checks the metadata, asks the model for vectors when there is one, and
 * then puts the entries one after another. Searching hashes the query the same way, fetches
 * candidates from the backend, filters them by metadata, scores what is left and keeps the best.
 * The public add and search methods only open a tracing span around a private coroutine that does
 * the work. The one state that changes here is the vector dimension, which adding and searching
 * with a model both check through embed.
 */
#include "memory/memory.h"

#include <algorithm>
#include <limits>

#include "platform/error/error.h"
#include "memory/error.h"
#include "memory/hash.h"
#include "platform/codec/uuid.h"
#include "platform/tracing/instrument.h"
#include "platform/tracing/tracing.h"

namespace ploven::memory {
namespace {

constexpr std::string_view kTraceTarget = "ploven_memory::memory";

// Compares two numbers of one kind. A mixed pair, such as unsigned 1 and floating 1.0, is unequal
// rather than converted, and a floating NaN equals nothing, itself included.
bool same_number(const codec::Json& a, const codec::Json& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case codec::Json::Kind::U64: return a.as_u64() == b.as_u64();
    case codec::Json::Kind::I64: return a.as_i64() == b.as_i64();
    default: return a.as_f64() == b.as_f64();
  }
}

// Deep equality by recursion: the kinds must agree first, arrays match element by element in
// order, and objects match whatever the order of their members.
bool json_equal(const codec::Json& a, const codec::Json& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case codec::Json::Kind::Null: return true;
    case codec::Json::Kind::Bool: return a.as_bool() == b.as_bool();
    case codec::Json::Kind::U64:
    case codec::Json::Kind::I64:
    case codec::Json::Kind::F64: return same_number(a, b);
    case codec::Json::Kind::String: return a.as_string() == b.as_string();
    case codec::Json::Kind::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!json_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case codec::Json::Kind::Object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      // With equal sizes, finding each member of x in y is enough, since y has no room for an
      // extra one. {"a":1} against {"a":1,"b":2} stops here.
      if (x.size() != y.size()) return false;
      for (const auto& [key, value] : x) {
        const codec::Json* other = y.find(key);
        if (other == nullptr || !json_equal(value, *other)) return false;
      }
      return true;
    }
  }
  return false;
}

// What a search compares every candidate with, read once.
struct QueryHashes {
  std::optional<ElidPayload> elid;  // nullopt only when the query has no ELID
  u128 simhash = 0;
  std::uint64_t text_simhash = 0;
};

// The score of a candidate in `search`, by the first rule that applies to what it carries. An ELID that
// cannot be compared falls back to the candidate's SimHash.
double score_candidate(const StoredEntry& entry, const QueryHashes& query) {
  // An empty, malformed or oversized hash scores 0 instead of failing the whole search.
  auto simhash_score = [&](const std::string& hex) {
    if (hex.empty()) return 0.0;
    std::optional<u128> h = parse_simhash_hex(hex);
    return h ? embedding_simhash_similarity(*h, query.simhash) : 0.0;
  };
  // ELIDs are compared by payload: 32 differing bits give 1 - 32/128 = 0.75. A candidate whose
  // ELID is unreadable and that has no SimHash scores 0; its text hash is not tried.
  if (entry.elid && query.elid) {
    if (std::optional<ElidPayload> candidate = read_elid(*entry.elid)) return elid_similarity(*candidate, *query.elid);
    return entry.simhash_hex ? simhash_score(*entry.simhash_hex) : 0.0;
  }
  if (entry.simhash_hex) return simhash_score(*entry.simhash_hex);
  // Reached by entries that carry neither an ELID nor an embedding SimHash, such as those added
  // without a model. Their text similarity is ranked in one list with the embedding scores of the
  // others.
  return text_simhash_similarity(query.text_simhash, entry.text_simhash);
}

// The `limit` best of the scored candidates, highest score first; equal scores keep the candidates'
// order (a stable sort, cut to `limit`, without moving the candidates that are cut).
std::vector<MemoryResult> best_first(std::vector<StoredEntry>& candidates, std::vector<std::pair<double, std::size_t>> scored,
                                     std::uint64_t limit) {
  // The index breaks ties. Without it partial_sort, which is not stable, could return equal scores
  // in any order. Scores 0.5, 0.9, 0.5 at indexes 0, 1, 2 with limit 2 yield candidate 1 and then
  // 0.
  const auto better = [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); };
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, scored.size()));
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), better);
  std::vector<MemoryResult> results;
  results.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    // The fields are moved out, so an index may occur only once in scored. Both searches add each
    // index at most once and do not read the candidates afterwards.
    StoredEntry& entry = candidates[scored[i].second];
    results.push_back({std::move(entry.id), std::move(entry.text), scored[i].first, std::move(entry.metadata)});
  }
  return results;
}

bool passes(const StoredEntry& entry, const std::optional<codec::Json>& filter) {
  return !filter || metadata_matches(entry.metadata, *filter);
}

}  // namespace

// Partial matching goes on only while both sides are objects: the filter {"a":{"x":1}} matches
// {"a":{"x":1,"y":2}}, but the filter [1] does not match [1,2]. An empty filter object matches any
// object and nothing else.
bool metadata_matches(const codec::Json& value, const codec::Json& filter) {
  if (value.is_object() && filter.is_object()) {
    const auto& members = value.as_object();
    for (const auto& [key, wanted] : filter.as_object()) {
      const codec::Json* present = members.find(key);
      if (present == nullptr || !metadata_matches(*present, wanted)) return false;
    }
    return true;
  }
  return json_equal(value, filter);
}

rt::Task<std::vector<std::vector<float>>> Memory::embed(std::vector<std::string> texts) const {
  // Read now, because the move into the model call gives the texts away.
  const std::size_t asked = texts.size();
  llm::EmbeddingResponse response;
  try {
    response = co_await embedder_->embed(std::move(texts));
  } catch (const ServiceError& error) {
    // Only a ServiceError is translated; any other exception leaves as it is.
    throw MemoryError::from_model_error(error);
  }
  std::vector<std::vector<float>>& vectors = response.embeddings;
  // Vector i must belong to text i: an answer of another length cannot be matched to the texts.
  if (asked == 1 && vectors.empty()) throw MemoryError::embedding("embedding model returned no vectors");
  if (vectors.size() != asked) {
    throw MemoryError::embedding("embedding model returned " + std::to_string(vectors.size()) + " vectors for " +
                                 std::to_string(asked) + " texts");
  }
  for (const std::vector<float>& vector : vectors) check_dimension(vector.size());
  // vectors is a reference into response, so without the move the result would be copied.
  co_return std::move(vectors);
}

void Memory::check_dimension(std::size_t dimension) const {
  // Only a dimension that can be hashed is learned: a vector of another one fails on its own.
  if (dimension < kMinDimension || dimension > kMaxDimension) return;
  std::size_t known = 0;
  // known goes in as 0, the mark for "not learned yet". If the exchange succeeds, this vector sets
  // the dimension; if not, known now holds the stored one. With 768 stored, another 768 passes and
  // 1536 throws. Of two concurrent first answers one sets the value and the other is compared with
  // it.
  if (dimension_.compare_exchange_strong(known, dimension) || known == dimension) return;
  // Hashes of vectors of different dimensions are drawn against different hyperplanes: comparing them
  // would score noise.
  throw MemoryError::embedding("embedding model returned a vector of " + std::to_string(dimension) +
                               " dimensions, but this memory's vectors have " + std::to_string(known));
}

rt::Task<std::vector<std::string>> Memory::add(std::vector<MemoryEntry> entries) const {
  // Opened in a statement of its own, so that the count is read before the entries are moved on.
  tracing::Span span = PLOVEN_SPAN(tracing::Level::Info, kTraceTarget, "add",
                                   {"count", static_cast<std::uint64_t>(entries.size())});
  return tracing::instrument(std::move(span), add_entries(std::move(entries)));
}

rt::Task<std::vector<std::string>> Memory::add_entries(std::vector<MemoryEntry> entries) const {
  std::vector<std::uint64_t> text_hashes;
  text_hashes.reserve(entries.size());
  for (const MemoryEntry& entry : entries) text_hashes.push_back(compute_text_simhash(entry.text));
  // Refused before anything is stored: metadata no backend could read back.
  for (const MemoryEntry& entry : entries) check_storable(entry.metadata);

  // Stays empty without a model. With one, embed makes sure there is a vector i for each entry i.
  std::vector<std::vector<float>> vectors;
  if (embedder_) {
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    // Copied, not moved: the loop below still needs each text for its stored entry.
    for (const MemoryEntry& entry : entries) texts.push_back(entry.text);
    vectors = co_await embed(std::move(texts));
  }

  std::vector<std::string> ids;
  ids.reserve(entries.size());
  // Entries are stored one by one in input order. If hashing or the put fails at the third, the
  // first two are already in the backend and the caller gets the exception, not their ids.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    MemoryEntry& entry = entries[i];
    StoredEntry stored;
    // A caller's id is kept as given; only an empty one is replaced by a random UUID.
    stored.id = entry.id.empty() ? codec::Uuid::new_v4().to_string() : std::move(entry.id);
    if (embedder_) {
      EmbeddingHashes hashes = memory_entry_embedding_hash(vectors[i]);
      stored.elid = std::move(hashes.elid);
      stored.simhash_hex = std::move(hashes.simhash_hex);
      stored.bands = std::move(hashes.bands);
    }
    stored.text = std::move(entry.text);
    stored.text_simhash = text_hashes[i];
    stored.metadata = std::move(entry.metadata);
    // Copied out before stored is moved into the put, and added to the result only once that put
    // has succeeded.
    std::string id = stored.id;
    co_await backend_->put(std::move(stored));
    ids.push_back(std::move(id));
  }
  PLOVEN_EVENT(tracing::Level::Debug, kTraceTarget, "added entries to memory",
               {"count", static_cast<std::uint64_t>(ids.size())});
  co_return ids;
}

rt::Task<std::vector<MemoryResult>> Memory::search(std::string query, std::uint64_t limit,
                                                   std::optional<codec::Json> metadata_filter) const {
  tracing::Span span = PLOVEN_SPAN(tracing::Level::Info, kTraceTarget, "search", {"query", query}, {"limit", limit});
  return tracing::instrument(std::move(span), search_entries(std::move(query), limit, std::move(metadata_filter)));
}

rt::Task<std::vector<MemoryResult>> Memory::search_entries(std::string query, std::uint64_t limit,
                                                           std::optional<codec::Json> metadata_filter) const {
  // Tested before the model, so a zero limit gives an empty result even in a memory without one.
  if (limit == 0) co_return std::vector<MemoryResult>{};
  if (!embedder_) throw MemoryError::no_embedding_model();
  std::vector<std::string> texts;
  texts.push_back(query);
  std::vector<std::vector<float>> vectors = co_await embed(std::move(texts));
  // embed has made sure there is exactly one vector. One that cannot be hashed, with a NaN or a
  // dimension out of range, throws here.
  const EmbeddingHashes hashes = memory_entry_embedding_hash(vectors.front());
  QueryHashes query_hashes;
  query_hashes.elid = read_elid(hashes.elid);  // always readable: made by the encoder just now
  query_hashes.simhash = parse_simhash_hex(hashes.simhash_hex).value_or(0);
  query_hashes.text_simhash = compute_text_simhash(query);

  // Three times the limit, 30 for 10, gives the scoring more candidates than it has to return. A
  // limit above a third of the maximum takes the maximum, because the product would wrap to a
  // small number.
  const std::uint64_t wanted = limit > std::numeric_limits<std::uint64_t>::max() / 3
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : limit * 3;
  std::vector<StoredEntry> candidates = co_await backend_->search_by_bands(hashes.bands, wanted);
  // No entry shares a band with the query, as when all were stored without a model, so the whole
  // store is scored. This is decided before the metadata filter runs: candidates that all fail the
  // filter do not lead here.
  if (candidates.empty()) candidates = co_await backend_->list();

  std::vector<std::pair<double, std::size_t>> scored;
  scored.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!passes(candidates[i], metadata_filter)) continue;
    // The position travels with the score, since skipped candidates leave gaps and best_first
    // needs it to find the entry again.
    scored.emplace_back(score_candidate(candidates[i], query_hashes), i);
  }
  std::vector<MemoryResult> results = best_first(candidates, std::move(scored), limit);
  PLOVEN_EVENT(tracing::Level::Debug, kTraceTarget, "search complete",
               {"results", static_cast<std::uint64_t>(results.size())});
  co_return results;
}

rt::Task<std::vector<MemoryResult>> Memory::search_local(std::string query, std::uint64_t limit,
                                                         std::optional<codec::Json> metadata_filter) const {
  tracing::Span span =
      PLOVEN_SPAN(tracing::Level::Info, kTraceTarget, "search_local", {"query", query}, {"limit", limit});
  return tracing::instrument(std::move(span), search_local_entries(std::move(query), limit, std::move(metadata_filter)));
}

// Needs no model: it compares the text hash of every entry in the backend, including those that
// carry embedding hashes, so its cost grows with the store.
rt::Task<std::vector<MemoryResult>> Memory::search_local_entries(std::string query, std::uint64_t limit,
                                                                 std::optional<codec::Json> metadata_filter) const {
  if (limit == 0) co_return std::vector<MemoryResult>{};
  const std::uint64_t query_text_simhash = compute_text_simhash(query);
  std::vector<StoredEntry> entries = co_await backend_->list();
  std::vector<std::pair<double, std::size_t>> scored;
  scored.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!passes(entries[i], metadata_filter)) continue;
    scored.emplace_back(text_simhash_similarity(query_text_simhash, entries[i].text_simhash), i);
  }
  std::vector<MemoryResult> results = best_first(entries, std::move(scored), limit);
  PLOVEN_EVENT(tracing::Level::Debug, kTraceTarget, "local search complete",
               {"results", static_cast<std::uint64_t>(results.size())});
  co_return results;
}

// This and the next two hand back the backend's own task, with no span and no coroutine around it.
rt::Task<std::optional<StoredEntry>> Memory::get(std::string id) const { return backend_->get(std::move(id)); }

rt::Task<bool> Memory::remove(std::string id) const { return backend_->remove(std::move(id)); }

rt::Task<std::uint64_t> Memory::len() const { return backend_->len(); }

}  // namespace ploven::memory
