// The OpenAI provider from Python against baselines measured in the same run, all against a canned-reply
// HTTP/1.1 server on loopback (bench/support/canned_server.h):
//
//   bare libcurl            one thread, one multi handle, C easy handles re-added as they finish, posting
//                           the same body and reading the same chat reply
//   complete from Python    OpenAiProvider.complete awaited by C coroutines (bench/support/openai_load.py)
//   transport + bridge      the same exchange through the stock client and the asyncio bridge alone
//                           (a private test hook), for what the provider adds on top
//   streamed chunks         one streamed reply of 10,000 small chunks through OpenAiProvider.stream,
//                           `async for` (iterator mode), and through the callback mode
//
// at concurrency 1 and 64. Goals: complete from Python at concurrency 64 >= 0.5x bare libcurl; >= 50,000
// streamed chunks/s delivered to Python. Each figure is the best of three runs. On a busy machine every
// figure falls with the CPU share the process gets; compare the ratios, measured in the same run.
//
//   openai_provider_bench [--requests N]

#include <curl/curl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/support/canned_server.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kRequestBody =
    R"({"messages":[{"content":"hello there","role":"user"}],"model":"gpt-4.1","stream":false})";
const std::string kChatReply =
    R"({"id":"r-1","object":"chat.completion","model":"gpt-4.1-2025-04-14","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":9,"completion_tokens":1,"total_tokens":10}})";

std::string sse_body(int chunks) {
  std::string body;
  for (int i = 0; i < chunks; ++i) {
    body += R"(data: {"id":"c-1","object":"chat.completion.chunk","model":"gpt-4.1","choices":[{"index":0,)"
            R"("delta":{"content":"tok )" +
            std::to_string(i % 97) + R"("},"finish_reason":null}]})" "\n\n";
  }
  body += "data: [DONE]\n\n";
  return body;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Requests per second of `total` POSTs from `concurrency` easy handles on one multi handle.
double bare_libcurl(const std::string& url, int total, int concurrency) {
  CURLM* multi = curl_multi_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer k");
  std::vector<CURL*> handles;
  int started = 0;
  const auto start_one = [&](CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kRequestBody.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(kRequestBody.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_multi_add_handle(multi, easy);
    ++started;
  };
  const auto began = Clock::now();
  for (int i = 0; i < concurrency && started < total; ++i) {
    handles.push_back(curl_easy_init());
    start_one(handles.back());
  }
  int finished = 0;
  while (finished < total) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      curl_multi_remove_handle(multi, easy);
      ++finished;
      if (started < total) start_one(easy);
    }
    if (finished < total) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  for (CURL* easy : handles) curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  return total / seconds;
}

std::string program_folder() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string text(path, static_cast<size_t>(n));
  return text.substr(0, text.rfind('/'));
}

// Runs bench/support/openai_load.py; its lines are "name<TAB>value".
std::map<std::string, double> python_figures(std::uint16_t chat_port, std::uint16_t sse_port, int requests) {
  const std::string folder = program_folder();
  const std::string source = std::string(PLOVEN_SOURCE_DIR) + "/bench/support/openai_load.py";
  const std::string command = "PYTHONPATH=" + folder + "/../python /usr/bin/python3 " + source + " " +
                              std::to_string(chat_port) + " " + std::to_string(sse_port) + " " + std::to_string(requests);
  std::map<std::string, double> figures;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return figures;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    char* tab = std::strchr(line, '\t');
    if (tab == nullptr) continue;
    *tab = '\0';
    figures[line] = std::strtod(tab + 1, nullptr);
  }
  pclose(pipe);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 5000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::atoi(argv[i + 1]);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ploven::bench::CannedServer chat(4, kChatReply);
  ploven::bench::CannedServer stream(2, sse_body(10000), "text/event-stream");
  const std::string url = "http://127.0.0.1:" + std::to_string(chat.port()) + "/v1/chat/completions";

  double bare_1 = 0, bare_64 = 0;
  std::map<std::string, double> best;
  for (int run = 0; run < 3; ++run) {
    bare_1 = std::max(bare_1, bare_libcurl(url, requests / 5, 1));
    bare_64 = std::max(bare_64, bare_libcurl(url, requests, 64));
    for (const auto& [name, value] : python_figures(chat.port(), stream.port(), requests)) {
      best[name] = std::max(best[name], value);
    }
  }
  std::printf("canned-reply server on loopback; best of 3 runs; %d requests at concurrency 64, %d at 1\n", requests,
              requests / 5);
  std::printf("%-44s %14s %10s\n", "case", "per second", "ratio");
  std::printf("%-44s %14.0f %10s\n", "bare libcurl, concurrency 1 (requests)", bare_1, "1.00");
  std::printf("%-44s %14.0f %10.2f\n", "Python complete, concurrency 1 (requests)", best["complete_1"],
              bare_1 > 0 ? best["complete_1"] / bare_1 : 0.0);
  std::printf("%-44s %14.0f %10s\n", "bare libcurl, concurrency 64 (requests)", bare_64, "1.00");
  std::printf("%-44s %14.0f %10.2f   (goal >= 0.50)\n", "Python complete, concurrency 64 (requests)", best["complete_64"],
              bare_64 > 0 ? best["complete_64"] / bare_64 : 0.0);
  std::printf("%-44s %14.0f %10.2f\n", "transport + bridge alone, concurrency 64", best["bridge_64"],
              bare_64 > 0 ? best["bridge_64"] / bare_64 : 0.0);
  std::printf("%-44s %14.0f   (goal >= 50,000)\n", "Python stream, async for (chunks)", best["stream_iterator"]);
  std::printf("%-44s %14.0f   (goal >= 50,000)\n", "Python stream, callback mode (chunks)", best["stream_callback"]);
  curl_global_cleanup();
  return 0;
}
