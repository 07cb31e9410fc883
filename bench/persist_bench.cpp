// Costs of the snapshot and checkpoint formats and of the embedded-database store, each against a
// baseline doing the nearest plain job in the same run:
//  - a snapshot holding a 1 MiB byte payload, MessagePack form against the compact JSON form;
//  - a checkpoint against the generic JSON-value MessagePack codec on the same content;
//  - a durable store save/load against encoding plus the bare database put (decoding plus get): the
//    store's own cost beyond the format and the database.
// Prints the time per operation of each pair and the ratio baseline / ours (above 1.0: ours is faster).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <tuple>
#include <map>
#include <string>

#include "engine/snapshot/snapshot_codec.h"
#include "persist/embedded_db_store.h"
#include "platform/codec/msgpack.h"
#include "platform/runtime/runtime.h"

namespace {

using namespace ploven;
using codec::Json;

// Builds one large binary value next to 100 small numbers, so that the cost of moving bulk bytes
// dominates while the per-entry path still runs. The run id and the timestamp are new in each
// process; the payload and the numbers are the same every time.
engine::WorkflowSnapshot make_snapshot() {
  engine::WorkflowSnapshot s;
  s.workflow_name = "bench";
  s.run_id = codec::Uuid::new_v4();
  s.timestamp = codec::UtcTime::now();
  std::vector<std::uint8_t> payload(1 << 20);
  // 131 is odd, so each run of 256 bytes holds every byte value once: the payload starts 7, 138,
  // 13 (269 mod 256). An all-equal payload would not exercise byte-dependent encoding.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + 7);
  s.context_state.emplace("blob", engine::StateValue::bytes(engine::BytesWrapper(std::move(payload))));
  // Even i gives a whole number held as a double (2 * 1.5 = 3.0) and odd i a fraction (1 * 1.5 =
  // 1.5), so both kinds of double are encoded.
  for (int i = 0; i < 100; ++i) s.context_state.emplace(std::to_string(i), engine::StateValue::json(Json(i * 1.5)));
  s.pending_events.push_back({"Tick", Json(Json::Object{{"n", Json(1)}}), std::nullopt});
  return s;
}

// A checkpoint of about 200 KB of mixed JSON state.
persist::WorkflowCheckpoint make_checkpoint() {
  persist::WorkflowCheckpoint c;
  c.workflow_name = "bench";
  c.run_id = codec::Uuid::new_v4();
  c.timestamp = codec::UtcTime::now();
  // Each entry mixes an integer, a double, strings, a boolean and a default-constructed Json. i /
  // 7.0 is whole just for multiples of 7; the other scores need the full digits of a double.
  for (int i = 0; i < 2000; ++i) {
    c.state.emplace("entry-" + std::to_string(i),
                    Json(Json::Object{{"id", Json(i)}, {"score", Json(i / 7.0)}, {"name", Json("item number " + std::to_string(i))},
                                      {"tags", Json(Json::Array{Json("a"), Json("b"), Json(true), Json()})}}));
  }
  for (int i = 0; i < 50; ++i) c.pending_events.push_back({"Tick", Json(i)});
  c.metadata.emplace("workflow_name", Json("bench"));
  return c;
}

// The same content as one JSON value, for the generic codec.
Json as_json(const persist::WorkflowCheckpoint& c) {
  // The checkpoint is const, so its values are copied into the new tree; the local containers are
  // then moved into the result. The run id and the timestamp go in as text.
  Json::Object state;
  for (const auto& [k, v] : c.state) state.insert_or_assign(k, v);
  Json::Array events;
  for (const auto& e : c.pending_events) events.emplace_back(Json::Object{{"event_type", Json(e.event_type)}, {"data", e.data}});
  Json::Object metadata;
  for (const auto& [k, v] : c.metadata) metadata.insert_or_assign(k, v);
  return Json(Json::Object{{"workflow_name", Json(c.workflow_name)}, {"run_id", Json(c.run_id.to_string())},
                           {"timestamp", Json(c.timestamp.to_rfc3339_z())}, {"state", Json(std::move(state))},
                           {"pending_events", Json(std::move(events))}, {"metadata", Json(std::move(metadata))}});
}

// Members are initialized in declaration order, and each encoded form reads a member declared
// above it. Moving snapshot_msgpack above snapshot, or generic_bytes above checkpoint_json, would
// encode an object not yet constructed.
struct Fixture {
  engine::WorkflowSnapshot snapshot = make_snapshot();
  std::vector<std::uint8_t> snapshot_msgpack = engine::to_msgpack(snapshot);
  std::string snapshot_json = engine::to_json(snapshot);
  persist::WorkflowCheckpoint checkpoint = make_checkpoint();
  std::vector<std::uint8_t> checkpoint_bytes = persist::encode_checkpoint(checkpoint);
  // Kept ready-made so that CheckpointEncode_Generic times the codec and not the conversion from
  // the checkpoint.
  Json checkpoint_json = as_json(checkpoint);
  std::vector<std::uint8_t> generic_bytes = codec::encode_msgpack(checkpoint_json);
};

// Built on the first call and shared by all cases. main makes that call before the benchmarks
// start, so no case pays for the setup; a case that changed the fixture would alter the input of
// those after it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void SnapshotEncode_Msgpack(benchmark::State& state) {
  // The result is destroyed within the iteration, so allocating and freeing the output count
  // towards the time. DoNotOptimize keeps the compiler from dropping an unused result.
  for (auto _ : state) benchmark::DoNotOptimize(engine::to_msgpack(fixture().snapshot));
}
void SnapshotEncode_Json(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(engine::to_json(fixture().snapshot));
}
void SnapshotDecode_Msgpack(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(engine::snapshot_from_msgpack(fixture().snapshot_msgpack));
}
void SnapshotDecode_Json(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(engine::snapshot_from_json(fixture().snapshot_json));
}
void CheckpointEncode_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(persist::encode_checkpoint(fixture().checkpoint));
}
void CheckpointEncode_Generic(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(codec::encode_msgpack(fixture().checkpoint_json));
}
void CheckpointDecode_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(persist::decode_checkpoint(fixture().checkpoint_bytes));
}
void CheckpointDecode_Generic(benchmark::State& state) {
  // Stops at the codec's own result: nothing here turns it back into a WorkflowCheckpoint, which
  // CheckpointDecode_Ours does deliver.
  for (auto _ : state) benchmark::DoNotOptimize(codec::decode_msgpack(fixture().generic_bytes));
}

// The process id keeps two simultaneous runs apart: process 4242 with "-store.db" gets
// ploven-bench-4242-store.db in the temporary folder. The save and load cases of a pair use the
// same name, so each must remove its files before the next opens them.
std::string bench_path(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("ploven-bench-") + std::to_string(::getpid()) + name)).string();
}

// A path that does not exist is no error for std::filesystem::remove, so a missing "-lock"
// neighbour is fine.
void remove_database(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-lock");
}

void StoreSave_Ours(benchmark::State& state) {
  const std::string path = bench_path("-store.db");
  {
    // Opened before the loop and closed by the inner block, so neither is timed, and the store is
    // gone before its files are removed.
    persist::EmbeddedDbCheckpointStore store(path);
    for (auto _ : state) rt::block_on(store.save(fixture().checkpoint));
  }
  remove_database(path);
}
void StoreSave_Raw(benchmark::State& state) {
  const std::string path = bench_path("-raw.db");
  {
    auto db = persist::EmbeddedDb::open(path, "checkpoints");
    // The key is the id's 16 raw bytes. The view owns nothing, so those bytes must outlive the
    // loop.
    const std::string_view key(reinterpret_cast<const char*>(fixture().checkpoint.run_id.bytes().data()), 16);
    for (auto _ : state) {
      // Encoded anew inside the timed loop, as the pair compares whole saves; with bytes prepared
      // beforehand the format's cost would count against StoreSave_Ours alone.
      const std::vector<std::uint8_t> bytes = persist::encode_checkpoint(fixture().checkpoint);
      db.put(key, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
  }
  remove_database(path);
}
void StoreLoad_Ours(benchmark::State& state) {
  const std::string path = bench_path("-store.db");
  {
    persist::EmbeddedDbCheckpointStore store(path);
    // One untimed save gives the loop a checkpoint to find.
    rt::block_on(store.save(fixture().checkpoint));
    for (auto _ : state) benchmark::DoNotOptimize(rt::block_on(store.load(fixture().checkpoint.run_id)));
  }
  remove_database(path);
}
void StoreLoad_Raw(benchmark::State& state) {
  const std::string path = bench_path("-raw.db");
  {
    auto db = persist::EmbeddedDb::open(path, "checkpoints");
    const auto& bytes = fixture().checkpoint_bytes;
    const std::string_view key(reinterpret_cast<const char*>(fixture().checkpoint.run_id.bytes().data()), 16);
    db.put(key, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // The dereference relies on the put above having stored this key. What get returned lives
    // until the end of the full expression, so decoding has to finish within it.
    for (auto _ : state) benchmark::DoNotOptimize(persist::decode_checkpoint(std::string_view(*db.get(key))));
  }
  remove_database(path);
}

// PairReporter depends on these registrations. It looks cases up by exact name, and it prints the
// stored times under "us/op" without converting: a case left at the library's default of
// nanoseconds would show 12.5 us as 12500.
BENCHMARK(SnapshotEncode_Msgpack)->Unit(benchmark::kMicrosecond);
BENCHMARK(SnapshotEncode_Json)->Unit(benchmark::kMicrosecond);
BENCHMARK(SnapshotDecode_Msgpack)->Unit(benchmark::kMicrosecond);
BENCHMARK(SnapshotDecode_Json)->Unit(benchmark::kMicrosecond);
BENCHMARK(CheckpointEncode_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(CheckpointEncode_Generic)->Unit(benchmark::kMicrosecond);
BENCHMARK(CheckpointDecode_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(CheckpointDecode_Generic)->Unit(benchmark::kMicrosecond);
BENCHMARK(StoreSave_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(StoreSave_Raw)->Unit(benchmark::kMicrosecond);
BENCHMARK(StoreLoad_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(StoreLoad_Raw)->Unit(benchmark::kMicrosecond);

// Keeps each case's time per operation so that each pair's ratio can be printed after the run.
class PairReporter : public benchmark::ConsoleReporter {
 public:
  // The base call still prints the usual table. The time kept is wall time per iteration, in the
  // unit the case was registered with; if a name is reported again, the later run replaces the
  // earlier.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) micros_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }

  void print() const {
    std::printf("\n%-18s %-10s %12s %-10s %12s %8s\n", "case", "ours", "us/op", "baseline", "us/op", "ratio");
    // Each row is the case, our variant, then the baseline; the first joined to either of the
    // others by "_" must spell a registered function, as in StoreSave_Raw.
    for (const auto& [name, ours, base] : {std::tuple{"SnapshotEncode", "Msgpack", "Json"}, std::tuple{"SnapshotDecode", "Msgpack", "Json"},
                                           std::tuple{"CheckpointEncode", "Ours", "Generic"},
                                           std::tuple{"CheckpointDecode", "Ours", "Generic"},
                                           std::tuple{"StoreSave", "Ours", "Raw"}, std::tuple{"StoreLoad", "Ours", "Raw"}}) {
      const double ours_time = at(std::string(name) + "_" + ours);
      const double base_time = at(std::string(name) + "_" + base);
      // With 200 us for ours and 300 us for the baseline the ratio is 1.50. A case that did not
      // run has time 0, and the check avoids dividing by it.
      std::printf("%-18s %-10s %12.1f %-10s %12.1f %8.2f\n", name, ours, ours_time, base, base_time,
                  ours_time > 0 ? base_time / ours_time : 0.0);
    }
  }

 private:
  // Uses find because operator[] would insert and cannot be called on a const map. A case left out
  // by a benchmark filter gives 0.0.
  double at(const std::string& name) const {
    const auto it = micros_.find(name);
    return it == micros_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> micros_;
};

}  // namespace

int main(int argc, char** argv) {
  // Comes first because it takes the library's own flags, such as the filter, out of argv.
  benchmark::Initialize(&argc, argv);
  std::printf("snapshot: %zu bytes of MessagePack, %zu bytes of JSON; checkpoint: %zu bytes\n",
              fixture().snapshot_msgpack.size(), fixture().snapshot_json.size(), fixture().checkpoint_bytes.size());
  PairReporter reporter;
  // The reporter passed here stands in for the default console one and fills the map, so print
  // must come after this call.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print();
  benchmark::Shutdown();
  return 0;
}
