// What OTLP export costs the thread that traces, against the same work with tracing off, in one run.
//
// Two measures, each first with tracing off (no span is created) and then with the workflow spans
// enabled and exported over OTLP/gRPC, and over OTLP/HTTP (binary protobuf, the default protocol), to a
// collector:
//   span  - one span opened and closed on the calling thread, with two fields, as the engine opens them;
//   chain - a workflow run of 100 chained steps: 101 spans ("workflow.run" and one "workflow.step" each).
// A third chain figure uses a collector that takes 200 ms per export: the steps must not slow down (export
// runs on the batch processor's worker; a full queue drops spans instead of waiting). The collectors run in
// a child process, as a real one would run outside the traced process.
// The figures: µs per span added on the traced thread (goal: at most 2 µs). Last, the chain is run with
// export on and off in alternating rounds of one process, which a changing load on a busy machine
// disturbs far less than figures taken a minute apart; its CPU line is the whole process's, the export
// worker's included.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/chain_workflow.h"
#include "bench/support/median_reporter.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "platform/runtime/runtime.h"
#include "platform/tracing/subscriber.h"
#include "exporters/otlp.h"
#include "telemetry/otel/bridge_layer.h"
#include "telemetry/otel/provider.h"

namespace ploven {
namespace {

using codec::Json;
using namespace engine;
namespace collector = opentelemetry::proto::collector::trace::v1;

constexpr int CHAIN_STEPS = 100;
constexpr int SPANS_PER_RUN = CHAIN_STEPS + 1;

// Takes its time over each export, and answers.
class Collector final : public collector::TraceService::Service {
 public:
  explicit Collector(std::chrono::milliseconds delay) : delay_(delay) {}
  grpc::Status Export(grpc::ServerContext*, const collector::ExportTraceServiceRequest*,
                      collector::ExportTraceServiceResponse*) override {
    std::this_thread::sleep_for(delay_);
    return grpc::Status::OK;
  }

 private:
  std::chrono::milliseconds delay_;
};

// One keep-alive connection of the OTLP/HTTP collector: reads each request whole, answers 200 at once.
void serve_http(int connection) {
  std::string buffer;
  char block[65536];
  for (;;) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = read(connection, block, sizeof block);
      if (got <= 0) {
        close(connection);
        return;
      }
      buffer.append(block, static_cast<std::size_t>(got));
    }
    std::string head = buffer.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    if (const std::size_t at = head.find("content-length:"); at != std::string::npos) {
      length = std::stoul(head.substr(at + 15));
    }
    while (buffer.size() < head_end + 4 + length) {
      const ssize_t got = read(connection, block, sizeof block);
      if (got <= 0) {
        close(connection);
        return;
      }
      buffer.append(block, static_cast<std::size_t>(got));
    }
    buffer.erase(0, head_end + 4 + length);
    static constexpr char kReply[] = "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nContent-Length: 0\r\n\r\n";
    if (write(connection, kReply, sizeof kReply - 1) != static_cast<ssize_t>(sizeof kReply - 1)) {
      close(connection);
      return;
    }
  }
}

// A plain OTLP/HTTP collector on a free loopback port (a thread per connection); its port.
int start_http_collector() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::abort();
  }
  std::thread([listener] {
    for (;;) {
      const int connection = accept(listener, nullptr, nullptr);
      if (connection >= 0) std::thread(serve_http, connection).detach();
    }
  }).detach();
  return ntohs(address.sin_port);
}

// The endpoints of the collectors (gRPC without delay and with 200 ms per export, and OTLP/HTTP), served
// by a child process that ends when this one does.
struct Endpoints {
  std::string fast;
  std::string slow;
  std::string http;
};
Endpoints& endpoints() {
  static Endpoints value;
  return value;
}

void start_collectors() {
  int ports[2];
  int lifeline[2];
  if (pipe(ports) != 0 || pipe(lifeline) != 0) std::abort();
  if (fork() == 0) {
    close(ports[0]);
    close(lifeline[1]);
    Collector fast(std::chrono::milliseconds(0));
    Collector slow(std::chrono::milliseconds(200));
    int bound[3] = {0, 0, 0};
    grpc::ServerBuilder builder_fast;
    builder_fast.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &bound[0]);
    builder_fast.RegisterService(&fast);
    auto server_fast = builder_fast.BuildAndStart();
    grpc::ServerBuilder builder_slow;
    builder_slow.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &bound[1]);
    builder_slow.RegisterService(&slow);
    auto server_slow = builder_slow.BuildAndStart();
    bound[2] = start_http_collector();
    if (write(ports[1], bound, sizeof bound) != sizeof bound) _exit(1);
    char byte;
    while (read(lifeline[0], &byte, 1) > 0) {
    }
    _exit(0);  // the parent is gone
  }
  close(ports[1]);
  close(lifeline[0]);  // the write end stays open in this process until it exits
  int bound[3] = {0, 0, 0};
  if (read(ports[0], bound, sizeof bound) != sizeof bound) std::abort();
  endpoints() = {"http://127.0.0.1:" + std::to_string(bound[0]), "http://127.0.0.1:" + std::to_string(bound[1]),
                 "http://127.0.0.1:" + std::to_string(bound[2]) + "/v1/traces"};
}

Workflow chain_workflow() { return bench::chain_workflow(CHAIN_STEPS, false); }
using bench::run_once;

// The process-wide install with info level for the engine's spans; the exporter slot starts empty, so the
// "off" figures are taken before it exists (nothing traced at all) and the "on" ones after.
void install_tracing() {
  static const bool installed = [] {
    tracing::SubscriberSettings settings;
    settings.filter = *tracing::EnvFilter::parse("warn,ploven_core=info");
    tracing::install_global_subscriber(std::move(settings), std::make_unique<tracing::Layer>());
    return true;
  }();
  (void)installed;
}

// Tracing on, exporting over gRPC to the fast collector, or to the slow one.
void export_to(bool slow) {
  install_tracing();
  telemetry::OtlpConfig config;
  config.endpoint = slow ? endpoints().slow : endpoints().fast;
  config.service_name = "bench";
  config.protocol = telemetry::OtlpProtocol::Grpc;
  telemetry::build_otlp_exporter(std::move(config));
}

// Tracing on, exporting over OTLP/HTTP (the default protocol).
void export_over_http() {
  install_tracing();
  telemetry::OtlpConfig config;
  config.endpoint = endpoints().http;
  config.service_name = "bench";
  config.protocol = telemetry::OtlpProtocol::HttpProto;
  if (auto failure = telemetry::build_otlp_exporter(std::move(config))) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    std::abort();
  }
}

void BM_SpanOff(benchmark::State& state) {
  for (auto _ : state) {
    tracing::Span span = PLOVEN_SPAN(tracing::Level::Info, "ploven_core::event_loop", "workflow.step",
                                     {"step_name", "step"}, {"event_type", "ploven::StartEvent"});
    benchmark::DoNotOptimize(span);
  }
  state.SetItemsProcessed(state.iterations());
}

// Tracing on with the exporter slot still empty: the framework's own share of the cost.
void BM_SpanTraced(benchmark::State& state) {
  install_tracing();
  for (auto _ : state) {
    tracing::Span span = PLOVEN_SPAN(tracing::Level::Info, "ploven_core::event_loop", "workflow.step",
                                     {"step_name", "step"}, {"event_type", "ploven::StartEvent"});
    benchmark::DoNotOptimize(span);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SpanExported(benchmark::State& state) {
  export_to(false);
  for (auto _ : state) {
    tracing::Span span = PLOVEN_SPAN(tracing::Level::Info, "ploven_core::event_loop", "workflow.step",
                                     {"step_name", "step"}, {"event_type", "ploven::StartEvent"});
    benchmark::DoNotOptimize(span);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SpanExportedHttp(benchmark::State& state) {
  export_over_http();
  for (auto _ : state) {
    tracing::Span span = PLOVEN_SPAN(tracing::Level::Info, "ploven_core::event_loop", "workflow.step",
                                     {"step_name", "step"}, {"event_type", "ploven::StartEvent"});
    benchmark::DoNotOptimize(span);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ChainOff(benchmark::State& state) {
  const Workflow workflow = chain_workflow();
  for (auto _ : state) rt::block_on(run_once(workflow));
  state.SetItemsProcessed(state.iterations() * SPANS_PER_RUN);
}

void BM_ChainTraced(benchmark::State& state) {
  install_tracing();
  const Workflow workflow = chain_workflow();
  for (auto _ : state) rt::block_on(run_once(workflow));
  state.SetItemsProcessed(state.iterations() * SPANS_PER_RUN);
}

void BM_ChainExported(benchmark::State& state) {
  export_to(state.range(0) != 0);
  const Workflow workflow = chain_workflow();
  for (auto _ : state) rt::block_on(run_once(workflow));
  state.SetItemsProcessed(state.iterations() * SPANS_PER_RUN);
  state.counters["dropped"] = static_cast<double>(otel::global_tracer_provider()->processor().dropped_spans());
}

void BM_ChainExportedHttp(benchmark::State& state) {
  export_over_http();
  const Workflow workflow = chain_workflow();
  for (auto _ : state) rt::block_on(run_once(workflow));
  state.SetItemsProcessed(state.iterations() * SPANS_PER_RUN);
  state.counters["dropped"] = static_cast<double>(otel::global_tracer_provider()->processor().dropped_spans());
}

// "Off" runs first, before the install exists; medians of several repetitions steady a busy machine.
#define TELEMETRY_BENCH(name) \
  BENCHMARK(name)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true)
TELEMETRY_BENCH(BM_SpanOff);
TELEMETRY_BENCH(BM_ChainOff);
TELEMETRY_BENCH(BM_SpanTraced);
TELEMETRY_BENCH(BM_ChainTraced);
TELEMETRY_BENCH(BM_SpanExported);
TELEMETRY_BENCH(BM_ChainExported)->Arg(0)->Arg(200)->ArgName("export_ms");
TELEMETRY_BENCH(BM_SpanExportedHttp);
TELEMETRY_BENCH(BM_ChainExportedHttp);

/// Prints each median's µs per span, off against on, after the run.
class SpanCostReporter final : public bench::MedianReporter {
 public:
  void print_summary() const {
    double load[1] = {0};
    if (getloadavg(load, 1) != 1) load[0] = -1;
    std::printf("\nµs per span on the traced thread (median of 7), OTLP export on minus tracing off (goal: <= 2 µs)\n");
    std::printf("  load average %.2f on %u cores: other work on the machine stretches every figure\n", load[0],
                std::thread::hardware_concurrency());
    line("one span, open and close", "BM_SpanOff/real_time", "BM_SpanExported/real_time");
    line("  of which the exporter", "BM_SpanTraced/real_time", "BM_SpanExported/real_time");
    line("workflow chain, per span", "BM_ChainOff/real_time", "BM_ChainExported/export_ms:0/real_time");
    line("  of which the exporter", "BM_ChainTraced/real_time", "BM_ChainExported/export_ms:0/real_time");
    line("  collector 200 ms/export", "BM_ChainOff/real_time", "BM_ChainExported/export_ms:200/real_time");
    line("one span, OTLP/HTTP", "BM_SpanOff/real_time", "BM_SpanExportedHttp/real_time");
    line("workflow chain, OTLP/HTTP", "BM_ChainOff/real_time", "BM_ChainExportedHttp/real_time");
  }

 private:
  void line(const char* what, const std::string& off, const std::string& on) const {
    const double* a = us_per_item(off);
    const double* b = us_per_item(on);
    if (a == nullptr || b == nullptr) return;
    std::printf("  %-30s off %7.3f µs  on %7.3f µs  added %7.3f µs\n", what, *a, *b, *b - *a);
  }
};

// The chain with OTLP export on and off in alternating rounds of one process, so that a passing load
// falls on both alike: the steadier figure on a busy machine. "Off" puts a layer that wants nothing in the
// exporter slot, which makes every span fail its first check, as before any install.
class Silence final : public tracing::Layer {
 public:
  tracing::LevelFilter max_level_hint() const override { return tracing::LevelFilter::Off; }
  unsigned callbacks() const override { return 0; }
};

void print_interleaved(const char* what, bool http) {
  constexpr int kRounds = 31;
  constexpr int kRunsPerRound = 20;
  if (http) {
    export_over_http();
  } else {
    export_to(false);
  }
  const auto provider = otel::global_tracer_provider();
  const Workflow workflow = chain_workflow();
  const auto set_exporting = [&](bool on) {
    if (on) {
      tracing::install_tracing_layer(std::make_unique<otel::OpenTelemetryLayer>(otel::make_tracer(provider, "ploven")));
    } else {
      tracing::install_tracing_layer(std::make_unique<Silence>());
    }
  };
  // Wall time per span, and the process's CPU time per span (the export worker's included).
  const auto process_cpu_us = [] {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
  };
  const auto measure = [&](std::vector<double>& wall, std::vector<double>& cpu) {
    const double cpu_began = process_cpu_us();
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kRunsPerRound; ++i) rt::block_on(run_once(workflow));
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - began;
    wall.push_back(took.count() / (kRunsPerRound * SPANS_PER_RUN));
    cpu.push_back((process_cpu_us() - cpu_began) / (kRunsPerRound * SPANS_PER_RUN));
  };
  std::vector<double> off, on, added, cpu_off, cpu_on;
  const std::uint64_t dropped_before = provider->processor().dropped_spans();
  for (int round = 0; round < kRounds; ++round) {
    set_exporting(false);
    measure(off, cpu_off);
    set_exporting(true);
    measure(on, cpu_on);
    added.push_back(on.back() - off.back());
  }
  const auto median = [](std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
  };
  std::printf("  %-30s off %7.3f µs  on %7.3f µs  added %7.3f µs  (%llu spans dropped)\n", what, median(off),
              median(on), median(added),
              static_cast<unsigned long long>(provider->processor().dropped_spans() - dropped_before));
  std::printf("  %-30s off %7.3f µs  on %7.3f µs  (CPU of the whole process)\n", "", median(cpu_off), median(cpu_on));
}

void print_interleaved_figures() {
  std::printf("\nworkflow chain, export on and off in alternating rounds (medians of 31)\n");
  print_interleaved("OTLP/gRPC, per span", false);
  print_interleaved("OTLP/HTTP, per span", true);
}

}  // namespace
}  // namespace ploven

int main(int argc, char** argv) {
  ploven::start_collectors();  // before any thread exists in this process
  benchmark::Initialize(&argc, argv);
  ploven::SpanCostReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  ploven::print_interleaved_figures();
  benchmark::Shutdown();
  return 0;
}
