// Throughput of the codecs on a 1 MB mixed document, each against a widely used library doing the same
// job on the same document in the same run: nlohmann-json for JSON text, msgpack-cxx for MessagePack.
// Prints MB/s per case and the ratio ours / baseline (above 1.0: ours is faster).

#define MSGPACK_NO_BOOST
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/codec/json.h"
#include "platform/codec/msgpack.h"

namespace {

using ploven::codec::Json;

// A deterministic document of about 1 MB: records with integers, floats, short and long strings (escapes
// and non-ASCII included), booleans, nulls, nested objects and arrays.
Json make_document() {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const char* const words[] = {"alpha", "beta", "gamma", "delta", "épsilon", "zeta\t\"eta\"", "θήτα", "iota\\kappa"};
  Json::Array records;
  std::size_t approximate_size = 0;
  for (int i = 0; approximate_size < 1'000'000; ++i) {
    Json::Array tags;
    for (int t = 0; t < 4; ++t) tags.emplace_back(words[next() % 8]);
    Json::Array samples;
    for (int s = 0; s < 6; ++s) samples.emplace_back(static_cast<double>(next() % 1'000'000) / 997.0);
    std::string text;
    for (int w = 0; w < 12; ++w) (text += words[next() % 8]) += ' ';
    Json::Object nested{{"depth", Json(i % 7)},
                        {"ratio", Json(static_cast<double>(next() % 10'000) / 3.0)},
                        {"label", Json(words[i % 8])},
                        {"none", Json()}};
    Json::Object record{{"id", Json(i)},
                        {"serial", Json(next())},
                        {"delta", Json(-static_cast<std::int64_t>(next() % 100'000))},
                        {"name", Json("record-" + std::to_string(i))},
                        {"active", Json(i % 3 == 0)},
                        {"score", Json(static_cast<double>(next() % 100'000) / 7.0)},
                        {"tags", Json(std::move(tags))},
                        {"samples", Json(std::move(samples))},
                        {"text", Json(std::move(text))},
                        {"nested", Json(std::move(nested))}};
    records.emplace_back(std::move(record));
    approximate_size += 520;
  }
  return Json(Json::Object{{"records", Json(std::move(records))}, {"version", Json(1)}});
}

struct Fixture {
  Json document = make_document();
  std::string text = ploven::codec::to_json_string(document);
  std::vector<std::uint8_t> packed = ploven::codec::encode_msgpack(document);
  nlohmann::json nlohmann_document = nlohmann::json::parse(text);
  msgpack::object_handle msgpack_document =
      msgpack::unpack(reinterpret_cast<const char*>(packed.data()), packed.size());
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void JsonParse_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ploven::codec::parse_json(fixture().text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().text.size()));
}
void JsonParse_Nlohmann(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(fixture().text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().text.size()));
}
void JsonWrite_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ploven::codec::to_json_string(fixture().document));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().text.size()));
}
void JsonWrite_Nlohmann(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fixture().nlohmann_document.dump());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().text.size()));
}
void MsgpackEncode_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ploven::codec::encode_msgpack(fixture().document));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().packed.size()));
}
void MsgpackEncode_MsgpackCxx(benchmark::State& state) {
  for (auto _ : state) {
    msgpack::sbuffer buffer;
    msgpack::pack(buffer, fixture().msgpack_document.get());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().packed.size()));
}
void MsgpackDecode_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ploven::codec::decode_msgpack(fixture().packed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().packed.size()));
}
// The two halves of MsgpackDecode_Ours, each timed with the other paused: building the value, and
// freeing it (msgpack-cxx frees its whole document at once, from one zone). Pausing costs about a
// microsecond per iteration, against the milliseconds measured.
void MsgpackDecodeBuild_Ours(benchmark::State& state) {
  for (auto _ : state) {
    Json value = ploven::codec::decode_msgpack(fixture().packed);
    benchmark::DoNotOptimize(value);
    state.PauseTiming();
    { Json freed = std::move(value); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().packed.size()));
}
void MsgpackDecodeFree_Ours(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Json value = ploven::codec::decode_msgpack(fixture().packed);
    benchmark::DoNotOptimize(value);
    state.ResumeTiming();
    { Json freed = std::move(value); }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().packed.size()));
}
void MsgpackDecode_MsgpackCxx(benchmark::State& state) {
  const auto& packed = fixture().packed;
  for (auto _ : state) {
    benchmark::DoNotOptimize(msgpack::unpack(reinterpret_cast<const char*>(packed.data()), packed.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packed.size()));
}

// Each case runs five times; the highest throughput of the five is compared ("max" of the bytes_per_second
// column; the time columns of that row are the slowest run), which keeps the ratios steady
// on a machine that other work shares.
double highest(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

#define CODEC_BENCHMARK(name)                                                                            \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->ComputeStatistics( \
      "max", highest)

CODEC_BENCHMARK(JsonParse_Ours);
CODEC_BENCHMARK(JsonParse_Nlohmann);
CODEC_BENCHMARK(JsonWrite_Ours);
CODEC_BENCHMARK(JsonWrite_Nlohmann);
CODEC_BENCHMARK(MsgpackEncode_Ours);
CODEC_BENCHMARK(MsgpackEncode_MsgpackCxx);
CODEC_BENCHMARK(MsgpackDecode_Ours);
CODEC_BENCHMARK(MsgpackDecode_MsgpackCxx);
CODEC_BENCHMARK(MsgpackDecodeBuild_Ours);
CODEC_BENCHMARK(MsgpackDecodeFree_Ours);

// Keeps each case's throughput so that the ratios can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "max") continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) mb_per_second_[run.run_name.function_name] = it->second.value / 1e6;
    }
  }

  void print_ratios() const {
    std::printf("\nhighest throughput of five runs; ratio = ours / baseline (nlohmann-json for JSON, msgpack-cxx for MessagePack)\n");
    std::printf("%-20s %12s %12s %8s\n", "case", "ours MB/s", "base MB/s", "ratio");
    struct Row {
      const char* label;
      const char* ours;
      const char* base;
    };
    // The last two rows set each half of our decoding against the baseline's whole decoding.
    for (const Row& row : {Row{"JsonParse", "JsonParse_Ours", "JsonParse_Nlohmann"},
                           Row{"JsonWrite", "JsonWrite_Ours", "JsonWrite_Nlohmann"},
                           Row{"MsgpackEncode", "MsgpackEncode_Ours", "MsgpackEncode_MsgpackCxx"},
                           Row{"MsgpackDecode", "MsgpackDecode_Ours", "MsgpackDecode_MsgpackCxx"},
                           Row{"  building only", "MsgpackDecodeBuild_Ours", "MsgpackDecode_MsgpackCxx"},
                           Row{"  freeing only", "MsgpackDecodeFree_Ours", "MsgpackDecode_MsgpackCxx"}}) {
      const double ours = value(row.ours);
      const double base = value(row.base);
      if (ours == 0 && base == 0) continue;  // filtered out of this run
      std::printf("%-20s %12.1f %12.1f %8.2f\n", row.label, ours, base, base > 0 ? ours / base : 0.0);
    }
  }

 private:
  double value(const std::string& name) const {
    const auto it = mb_per_second_.find(name);
    return it == mb_per_second_.end() ? 0.0 : it->second;
  }

  std::map<std::string, double> mb_per_second_;
};

}  // namespace

int main(int argc, char** argv) {
  // Keep the allocator's behaviour fixed for the whole run: by default glibc moves its mmap threshold as
  // large blocks are freed, which makes a case's figure depend on the cases that ran before it.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  benchmark::Initialize(&argc, argv);
  std::printf("document: %zu bytes of JSON, %zu bytes of MessagePack\n", fixture().text.size(), fixture().packed.size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
