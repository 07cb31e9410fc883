// The HTTP transport against baselines measured in the same run: 10,000 small JSON POSTs at concurrency 64
// to a canned-reply HTTP/1.1 server on loopback (epoll, one thread per core share, never the bottleneck).
//
//   ours (send)            http::StockHttpClient::send from 64 runtime tasks
//   ours (send_streaming)  the same through send_streaming, body read chunk by chunk
//   bare libcurl           one thread, one multi handle, 64 easy handles re-added as they finish
//   aiohttp                Debian's python3-aiohttp client, 64 coroutines on one ClientSession
//   ploven from Python     ploven._testing.http_send (a stock client through the asyncio bridge), 64 coroutines
//
// Goals: ours >= 0.8x bare libcurl, >= 3x aiohttp; from Python >= 2x aiohttp. The whole table is measured
// twice: on the machine as it is, and with one busy-spinning thread per hardware thread beside it.
//
// Each figure is the best of three runs, the clients taking turns.
//
//   http_bench [--requests N] [--concurrency C] [--no-python] [--no-busy]

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/support/canned_server.h"
#include "platform/http/http.h"
#include "platform/runtime/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ploven;

// bare_libcurl hands libcurl a pointer to these bytes and libcurl doesn't copy them, so the string
// has to outlive every transfer.
const std::string kBody = R"({"model":"bench-1","messages":[{"role":"user","content":"hello there"}],"max_tokens":16})";
// The server is built with this text, and ours() compares the length of each reply with it.
const std::string kReplyBody =
    R"({"id":"r-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"hi"}}]})";

// ---- the canned-reply server: bench/support/canned_server.h ----

using ploven::bench::CannedServer;

// ---- results ----

struct Result {
  // More than a label: keep_best matches runs by the exact name, and find picks table rows by its
  // prefix.
  std::string name;
  double rate = 0;  // requests per second
  double p50_ms = 0, p99_ms = 0;
  bool ok = true;
};

// Sorts the caller's vector in place. The rate comes from count and the percentiles from the
// samples; with 10,000 samples p50 is the element at index 5000 and p99 the one at 9900. Without
// samples both stay 0.
Result summarise(std::string name, std::vector<double>& latencies_ms, double seconds, size_t count) {
  std::sort(latencies_ms.begin(), latencies_ms.end());
  Result r{std::move(name), static_cast<double>(count) / seconds, 0, 0};
  if (!latencies_ms.empty()) {
    r.p50_ms = latencies_ms[latencies_ms.size() / 2];
    r.p99_ms = latencies_ms[std::min(latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
  }
  return r;
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// ---- bare libcurl ----

size_t discard(char*, size_t size, size_t count, void* sink) {
  // Grows the sink by as many zero bytes as arrived, so the reply's length is kept but not its
  // content. libcurl aborts the transfer if the returned number differs from what it delivered.
  static_cast<std::string*>(sink)->append(size * count, 0);
  return size * count;
}

Result bare_libcurl(const std::string& url, size_t total, size_t concurrency) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 256L);  // the pool size the stock client keeps
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  // A header name with nothing after the colon makes libcurl leave that header out, so no POST can
  // pause for a 100 Continue reply.
  headers = curl_slist_append(headers, "Expect:");
  struct Slot {
    CURL* easy;
    Clock::time_point started;
    std::string sink;
  };
  // Sized once and never resized: each easy handle keeps raw pointers to its slot and to the
  // slot's sink.
  std::vector<Slot> slots(concurrency);
  std::vector<double> latencies;
  latencies.reserve(total);
  size_t issued = 0, done = 0, failed = 0;
  // Call this only while the slot's handle is outside the multi handle, since the options are set
  // again before it is added.
  auto start_one = [&](Slot& slot) {
    curl_easy_setopt(slot.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(slot.easy, CURLOPT_POSTFIELDS, kBody.c_str());
    curl_easy_setopt(slot.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kBody.size()));
    curl_easy_setopt(slot.easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(slot.easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(slot.easy, CURLOPT_WRITEDATA, &slot.sink);
    curl_easy_setopt(slot.easy, CURLOPT_PRIVATE, &slot);
    curl_easy_setopt(slot.easy, CURLOPT_NOSIGNAL, 1L);
    // Clearing normally keeps the string's capacity, so later replies can reuse the buffer.
    slot.sink.clear();
    slot.started = Clock::now();
    curl_multi_add_handle(multi, slot.easy);
    ++issued;
  };
  Clock::time_point began = Clock::now();
  for (Slot& slot : slots) {
    // Each slot gets a handle even if it has nothing to send, because the cleanup loop visits them
    // all. With 10 requests and 64 slots, 10 start and 54 stay idle.
    slot.easy = curl_easy_init();
    if (issued < total) start_one(slot);
  }
  // Failed transfers count as done too; otherwise one error would keep this loop running forever.
  while (done < total) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Slot* slot = nullptr;
      // The message must be read before curl_multi_remove_handle below, which invalidates it. The
      // private pointer leads from the handle back to its slot.
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
      if (message->data.result != CURLE_OK) ++failed;
      latencies.push_back(ms_since(slot->started));
      ++done;
      curl_multi_remove_handle(multi, slot->easy);
      // Refills the slot at once, which holds the number of open transfers at the concurrency
      // until the requests run out.
      if (issued < total) start_one(*slot);
    }
    // Sleeps until a socket is ready, for at most 100 ms. It is skipped after the last reply so
    // that no idle wait enters the measured time.
    if (done < total) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  // Teardown comes after the clock has stopped. The header list goes last because the easy handles
  // refer to it.
  for (Slot& slot : slots) curl_easy_cleanup(slot.easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  Result r = summarise("bare libcurl multi loop", latencies, seconds, total);
  r.ok = failed == 0;
  return r;
}

// ---- ours ----

Result ours(http::HttpClient& client, const std::string& url, size_t total, size_t concurrency, bool streaming) {
  // Ticket counter shared by all workers. Each worker draws one ticket too many before it stops,
  // so 10,000 requests with 64 workers leave it at 10,064.
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{0};
  // One list per worker, so samples are stored without a lock. The outer vector must not be
  // resized while workers hold references into it.
  std::vector<std::vector<double>> per_worker(concurrency);
  // The coroutine reaches its captures through this closure object, so the closure must stay alive
  // until block_on below returns.
  auto worker = [&](size_t id) -> rt::Task<void> {
    std::vector<double>& mine = per_worker[id];
    while (next.fetch_add(1) < total) {
      http::HttpRequest request{http::HttpMethod::Post, url, {{"content-type", "application/json"}}, kBody};
      Clock::time_point started = Clock::now();
      // The try sits inside the loop, so a failed request is counted and the worker carries on
      // with the next ticket.
      try {
        if (streaming) {
          http::HttpStreamingResponse response = co_await client.send_streaming(std::move(request));
          // Reading the body to its end here puts the whole reply into the latency, as in the send
          // branch.
          std::string body = co_await response.body.read_all();
          if (response.status != 200 || body.size() != kReplyBody.size()) failed.fetch_add(1);
        } else {
          http::HttpResponse response = co_await client.send(std::move(request));
          if (response.status != 200 || response.body.size() != kReplyBody.size()) failed.fetch_add(1);
        }
      } catch (const std::exception&) {
        failed.fetch_add(1);
      }
      mine.push_back(ms_since(started));
    }
  };
  Clock::time_point began = Clock::now();
  rt::block_on([&]() -> rt::Task<void> {
    std::vector<rt::JoinHandle<void>> handles;
    // All workers are spawned before the first is awaited, so awaiting them in order doesn't run
    // them one after another.
    for (size_t i = 0; i < concurrency; ++i) handles.push_back(rt::spawn(worker(i)));
    for (auto& handle : handles) co_await handle;
  }());
  double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::vector<double> latencies;
  for (auto& list : per_worker) latencies.insert(latencies.end(), list.begin(), list.end());
  Result r = summarise(streaming ? "ours: send_streaming" : "ours: send", latencies, seconds, total);
  r.ok = failed == 0;
  return r;
}

// ---- Python clients (bench/support/http_load.py) ----

std::vector<Result> python_clients(uint16_t port, size_t total, size_t concurrency) {
  std::string command = "PLOVEN_TESTING=1 PYTHONPATH=" PLOVEN_BUILD_PYTHON_DIR " /usr/bin/python3 " PLOVEN_SOURCE_DIR
                        "/bench/support/http_load.py " +
                        std::to_string(port) + " " + std::to_string(total) + " " + std::to_string(concurrency);
  std::vector<Result> out;
  FILE* pipe = popen(command.c_str(), "r");
  // With no rows returned, the ratios that involve Python clients are simply left out of the
  // table.
  if (pipe == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    char name[128];
    Result r;
    int ok = 0;
    // A result line has five tab-separated fields, such as name, 3000, 20.5, 41.0, 1. The name may
    // contain spaces, and the limit of 127 leaves room for the terminator. Other lines are passed
    // through to the output.
    if (std::sscanf(line, "%127[^\t]\t%lf\t%lf\t%lf\t%d", name, &r.rate, &r.p50_ms, &r.p99_ms, &ok) == 5) {
      r.name = name;
      r.ok = ok != 0;
      out.push_back(r);
    } else {
      std::fputs(line, stdout);
    }
  }
  pclose(pipe);
  return out;
}

// ---- the table ----

const Result* find(const std::vector<Result>& results, std::string_view prefix) {
  // The first match wins, so order matters: "ours: send" is also a prefix of "ours:
  // send_streaming", and finds the right row only because measure stores the plain send result
  // first.
  for (const Result& r : results) {
    if (r.name.starts_with(prefix)) return &r;
  }
  return nullptr;
}

void print_table(const char* title, const std::vector<Result>& results) {
  std::printf("\n%s\n", title);
  std::printf("  %-28s %12s %10s %10s\n", "client", "requests/s", "p50 ms", "p99 ms");
  for (const Result& r : results) {
    std::printf("  %-28s %12.0f %10.3f %10.3f%s\n", r.name.c_str(), r.rate, r.p50_ms, r.p99_ms,
                r.ok ? "" : "  (FAILURES)");
  }
  auto ratio = [&](std::string_view a, std::string_view b, double goal) {
    const Result* x = find(results, a);
    const Result* y = find(results, b);
    // A missing row or a zero rate drops the ratio line, which also avoids dividing by zero.
    if (!x || !y || y->rate == 0) return;
    double value = x->rate / y->rate;
    std::printf("  %-44s %6.2fx  (goal >= %.1fx: %s)\n",
                (std::string(a) + " / " + std::string(b)).c_str(), value, goal, value >= goal ? "met" : "NOT met");
  };
  ratio("ours: send", "bare libcurl", 0.8);
  ratio("ours: send_streaming", "bare libcurl", 0.8);
  ratio("ours: send", "aiohttp", 3.0);
  ratio("ploven from Python", "aiohttp", 2.0);
}

std::vector<Result> measure(uint16_t port, size_t total, size_t concurrency, bool with_python) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  std::vector<Result> results;
  // One client serves the warm-up and all rounds, so its connection count printed below covers
  // them together.
  auto client = http::StockHttpClient::create(http::HttpClientConfig{});
  // Warm-up: connections, pools, allocator.
  ours(*client, url, 2000, concurrency, false);
  bare_libcurl(url, 2000, concurrency);
  // Best of three, the clients taking turns, so that a passing disturbance does not decide the ratio.
  auto keep_best = [&results](Result r) {
    // The faster run replaces the whole record, so percentiles and the ok flag belong to the run
    // with the best rate. The row keeps its original position, which find depends on.
    for (Result& known : results) {
      if (known.name != r.name) continue;
      if (r.rate > known.rate) known = r;
      return;
    }
    results.push_back(std::move(r));
  };
  for (int round = 0; round < 3; ++round) {
    keep_best(ours(*client, url, total, concurrency, false));
    keep_best(ours(*client, url, total, concurrency, true));
    keep_best(bare_libcurl(url, total, concurrency));
  }
  std::printf("  (ours opened %llu connections in all)\n", static_cast<unsigned long long>(client->connections_opened()));
  if (with_python) {
    for (Result& r : python_clients(port, total, concurrency)) results.push_back(std::move(r));
  }
  return results;
}

}  // namespace

int main(int argc, char** argv) {
  size_t total = 10000, concurrency = 64;
  bool with_python = true, busy = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The bounds check keeps a trailing option from reading past argv, and the increment skips the
    // value just used. Unknown arguments are ignored.
    if (arg == "--requests" && i + 1 < argc) total = std::stoul(argv[++i]);
    if (arg == "--concurrency" && i + 1 < argc) concurrency = std::stoul(argv[++i]);
    if (arg == "--no-python") with_python = false;
    if (arg == "--no-busy") busy = false;
  }
  // Runs before this function starts any threads, as libcurl's global set-up should.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // A quarter of the cores, but at least two threads: 16 cores give 4, and 4 cores give 2.
  CannedServer server(static_cast<int>(std::max(2u, cores / 4)), kReplyBody);
  std::printf("http_bench: %zu JSON POSTs at concurrency %zu to a canned-reply server on 127.0.0.1:%u (%u threads)\n",
              total, concurrency, server.port(), std::max(2u, cores / 4));
  print_table("-- quiet machine", measure(server.port(), total, concurrency, with_python));
  if (busy) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> hogs;
    for (unsigned i = 0; i < cores; ++i) {
      hogs.emplace_back([&stop] {
        // volatile keeps the compiler from dropping the increments. A relaxed load is enough
        // because the flag guards no other data.
        volatile std::uint64_t x = 0;
        while (!stop.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
    char title[96];
    std::snprintf(title, sizeof title, "-- busy machine (%u threads spinning beside the run)", cores);
    print_table(title, measure(server.port(), total, concurrency, with_python));
    // Must come before the joins, since the spinning threads end only once they see the flag.
    stop = true;
    for (auto& hog : hogs) hog.join();
  }
  return 0;
}
