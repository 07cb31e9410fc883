// Peers and the model-server client on loopback, against a bare grpc++ unary echo of the same payload
// size in the same run: a remote sub-workflow invocation (PeerClient -> PeerServer running one echo
// step) and a model-server unary call (the model client's frame against an echo route), calls per second
// and p99 latency at concurrency 1 and 64 (64 clients, one call at a time each); then the compact codec's
// encode/decode throughput on records of strings and lists against a plain copy of the same bytes; the
// HTTP client's reading of remote_refs, per ref, for a reply of 10,000 refs and of 400,000; and a storing
// invocation against a registry that other callers' runs hold 7,500 entries of, against an empty one.
// Goals: >= 0.7x the bare echo's rate; codec >= 1 GB/s; refs per ref at 400,000 <= 2x that at 10,000 (read
// pairwise it was 40x); invocation against the filled registry >= 0.7x the rate against the empty one.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modelclient/client.h"
#include "net/compact.h"
#include "net/grpc_base.h"
#include "engine/state/session_ref.h"
#include "peer/client.h"
#include "peer/http_client.h"
#include "peer/server.h"
#include "peer/test_steps.h"
#include "peer/wire.h"
#include "platform/runtime/runtime.h"

namespace {

namespace rt = ploven::rt;
namespace net = ploven::net;
namespace peer = ploven::peer;
using Clock = std::chrono::steady_clock;

struct Figures {
  double calls_per_second = 0;
  double p99_us = 0;
};

// `clients` loops of `calls` calls each, started together; each call's latency is kept.
Figures measure(int clients, int calls, const std::function<rt::Task<void>(int client)>& call) {
  std::vector<std::vector<double>> latencies(clients);
  const auto start = Clock::now();
  rt::block_on([&]() -> rt::Task<void> {
    std::vector<rt::JoinHandle<void>> loops;
    for (int c = 0; c < clients; ++c) {
      loops.push_back(rt::spawn([](int c, int calls, std::vector<double>* out,
                                   const std::function<rt::Task<void>(int)>* call) -> rt::Task<void> {
        for (int i = 0; i < calls; ++i) {
          const auto t0 = Clock::now();
          co_await (*call)(c);
          out->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      }(c, calls, &latencies[c], &call)));
    }
    for (auto& loop : loops) co_await loop;
  }());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  return {all.size() / seconds, all[std::min(all.size() - 1, all.size() * 99 / 100)]};
}

// The bare echo: blocking grpc++ generic calls, one thread per client.
Figures measure_bare(int clients, int calls, const std::string& target, const std::string& payload) {
  std::vector<std::vector<double>> latencies(clients);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      grpc::ChannelArguments arguments;
      arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments);
      grpc::GenericStub stub(channel);
      grpc::CompletionQueue queue;
      const std::string body = net::encode_envelope(payload);
      for (int i = 0; i < calls; ++i) {
        const auto t0 = Clock::now();
        grpc::Slice slice(body.data(), body.size());
        grpc::ByteBuffer request(&slice, 1), response;
        grpc::ClientContext context;
        grpc::Status status;
        auto rpc = stub.PrepareUnaryCall(&context, "/bench.Echo/Echo", request, &queue);
        rpc->StartCall();
        rpc->Finish(&response, &status, &rpc);
        void* tag = nullptr;
        bool ok = false;
        queue.Next(&tag, &ok);
        latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  return {all.size() / seconds, all[std::min(all.size() - 1, all.size() * 99 / 100)]};
}

net::ServiceRoutes echo_routes(std::string reply) {
  net::ServiceRoutes routes;
  routes.is_unary = [](std::string_view) { return true; };
  routes.handle = [reply](net::ServerCall call) -> rt::Task<net::ServerReply> {
    // Named, not a braced temporary in the co_return: g++ 12 warned of its status read uninitialized there.
    net::ServerReply out;
    out.payload = reply.empty() ? std::move(call.payload) : reply;
    co_return out;
  };
  return routes;
}

void report(const char* name, Figures ours, Figures bare) {
  std::printf("%-34s %10.0f calls/s  p99 %8.1f us   bare %10.0f calls/s  p99 %8.1f us   ratio %.2f\n", name,
              ours.calls_per_second, ours.p99_us, bare.calls_per_second, bare.p99_us,
              ours.calls_per_second / bare.calls_per_second);
}

void bench_codec() {
  peer::SubWorkflowRequest request;
  request.workflow_name = "bench";
  for (int i = 0; i < 20000; ++i) request.step_ids.push_back("step.identifier.number." + std::to_string(i));
  request.input_json = std::string(1 << 20, 'x');
  const std::string bytes = peer::encode(request);
  const int rounds = 50;
  auto start = Clock::now();
  std::size_t sink = 0;
  for (int i = 0; i < rounds; ++i) sink += peer::encode(request).size();
  const double encode_s = std::chrono::duration<double>(Clock::now() - start).count();
  start = Clock::now();
  for (int i = 0; i < rounds; ++i) sink += peer::decode_sub_workflow_request(bytes).step_ids.size();
  const double decode_s = std::chrono::duration<double>(Clock::now() - start).count();
  start = Clock::now();
  std::string copy;
  for (int i = 0; i < rounds; ++i) {
    copy.assign(bytes);
    sink += copy.size();
  }
  const double copy_s = std::chrono::duration<double>(Clock::now() - start).count();
  const double gb = static_cast<double>(bytes.size()) * rounds / 1e9;
  std::printf("codec on %.1f MB records (%zu)\n", bytes.size() / 1e6, sink % 7);
  std::printf("  encode %.2f GB/s   decode %.2f GB/s   plain copy %.2f GB/s   (goal >= 1 GB/s)\n", gb / encode_s,
              gb / decode_s, gb / copy_s);
}

// A SubWorkflowResponse body of `refs` distinct refs, as an HTTP peer sends it.
std::string refs_reply(int refs) {
  std::string out = R"({"envelope_version":1,"state_json":{},"result_json":null,"remote_refs":{)";
  char key[40];
  for (int i = 0; i < refs; ++i) {
    std::snprintf(key, sizeof key, "%032x", i);
    if (i) out += ',';
    out += '"';
    out += key;
    out += R"(":{"type_tag":"t","origin_node_id":"o","created_at_epoch_ms":1})";
  }
  return out + "}}";
}

void bench_http_refs() {
  double per_ref[2] = {};
  const int sizes[2] = {10'000, 400'000};
  std::size_t sink = 0;
  for (int s = 0; s < 2; ++s) {
    const std::string body = refs_reply(sizes[s]);
    const int rounds = 4'000'000 / sizes[s];
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) sink += peer::sub_workflow_response_from_json(body).remote_refs.size();
    per_ref[s] = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (double(rounds) * sizes[s]);
  }
  std::printf("http remote_refs reading (%zu)\n", sink % 7);
  std::printf("  10,000 refs %.0f ns/ref   400,000 refs %.0f ns/ref   ratio %.2f   (goal <= 2)\n", per_ref[0],
              per_ref[1], per_ref[1] / per_ref[0]);
}

void bench_filled_registry() {
  peer::SubWorkflowRequest store;
  store.workflow_name = "b";
  store.step_ids = {"ploven.test.peer.store"};
  store.input_json = R"({"value":"v"})";
  const std::string payload = peer::encode(store);
  auto rate = [&](std::size_t others) {
    auto registry = std::make_shared<ploven::engine::SessionRefRegistry>();
    auto owner = registry->share_for("workflow `a`", others);
    rt::block_on([&]() -> rt::Task<void> {
      for (std::size_t i = 0; i < others; ++i) {
        co_await owner->insert_default(ploven::engine::SessionValue::of(std::make_shared<int>(0)));
      }
    }());
    auto routes = peer::PeerServer("bench", registry).routes(std::nullopt);
    const int calls = 1000;
    const auto start = Clock::now();
    rt::block_on([&]() -> rt::Task<void> {
      for (int i = 0; i < calls; ++i) {
        rt::Task<net::ServerReply> call = routes.handle(net::ServerCall{peer::kInvokeSubWorkflowPath, {}, payload, "ipv4:127.0.0.1:1"});
        co_await std::move(call);
      }
    }());
    return calls / std::chrono::duration<double>(Clock::now() - start).count();
  };
  const double empty = rate(0);
  const double filled = rate(7'500);
  std::printf("storing invocation   empty registry %8.0f calls/s   7,500 entries of others %8.0f calls/s   ratio %.2f"
              "   (goal >= 0.7)\n", empty, filled, filled / empty);
}

}  // namespace

int main() {
  peer::register_peer_test_steps();
  auto registry = std::make_shared<ploven::engine::SessionRefRegistry>();
  peer::PeerServer server("bench", registry);
  auto peer_server = net::GrpcServer::start("127.0.0.1:0", server.routes(std::nullopt), std::nullopt);
  auto echo = net::GrpcServer::start("127.0.0.1:0", echo_routes(""), std::nullopt);
  net::CompactWriter reply;  // a completion reply: outcome 0, version 1, text, three absent options, no tool calls
  reply.u32(0);
  reply.u32(1);
  reply.string("the answer");
  for (int i = 0; i < 3; ++i) reply.presence(false);
  reply.bytes("");
  auto model = net::GrpcServer::start("127.0.0.1:0", echo_routes(reply.data()), std::nullopt);

  peer::SubWorkflowRequest request;
  request.workflow_name = "bench";
  request.step_ids = {"ploven.test.peer.echo"};
  request.input_json = R"({"text":"hello"})";
  const std::string invoke_payload = peer::encode(request);

  for (int clients : {1, 64}) {
    const int calls = clients == 1 ? 2000 : 100;
    std::vector<std::shared_ptr<peer::PeerClient>> peers;
    std::vector<std::shared_ptr<ploven::modelclient::ModelServerClient>> models;
    for (int c = 0; c < clients; ++c) {
      peers.push_back(rt::block_on(peer::PeerClient::connect("http://127.0.0.1:" + std::to_string(peer_server->port()),
                                                             "bench", std::nullopt)));
      models.push_back(rt::block_on(ploven::modelclient::ModelServerClient::connect(
          "http://127.0.0.1:" + std::to_string(model->port()), std::nullopt)));
    }
    const std::string echo_target = "127.0.0.1:" + std::to_string(echo->port());
    const Figures bare_invoke = measure_bare(clients, calls, echo_target, invoke_payload);
    const Figures invoke = measure(clients, calls, [&](int c) -> rt::Task<void> {
      co_await peers[c]->invoke_sub_workflow(request);
    });
    const std::string complete_payload(64, 'c');
    const Figures bare_complete = measure_bare(clients, calls, echo_target, complete_payload);
    const Figures complete = measure(clients, calls, [&](int c) -> rt::Task<void> {
      co_await models[c]->unary("Complete", complete_payload);
    });
    std::printf("concurrency %d\n", clients);
    report("  remote sub-workflow invocation", invoke, bare_invoke);
    report("  model-server unary call", complete, bare_complete);
  }
  bench_codec();
  bench_http_refs();
  bench_filled_registry();
  return 0;
}
