// Text embeddings on a MiniLM-L6-shaped BERT with random weights (written by tests/support/onnx_bert.py
// with the full 30522-token vocabulary): batches of 1 x 128 and 32 x 128 tokens.
//
// First table, at 8 threads, quiet and busy: our ONNX Runtime backend (`OnnxEmbedModel::embed`, awaited)
// against the Runtime's own Run as a user of its C API sets it up (its default session options with the
// intra-op thread count, so its threads spin), fed the same texts through the same tokenizer. The
// sides take turns inside one condition, in blocks of ten runs each with a pause between blocks (so
// that no side starts while another's workers still spin after its runs); all sessions open inside
// it, so that the backend's pool policy sees the machine as it is. Busy means one spinning child process per usable CPU for the
// whole condition (the same load for both sides). Goals: backend <= 1.05x the Run quiet, <= 1.2x busy.
// A third side, the same Run with its spinning off, tells the backend's own cost from that of the pool
// policy's choice of spinning; a fourth, the Run spinning within a run only (its threads stop spinning
// as each run returns), what spinning costs between runs.
// The line above each condition gives the pool policy's measure of the process's CPUs (and the load
// average, for comparison) and what it decided as the backend opened.
//
// Second table, at 4 and 8 threads, quiet (and busy unless --quiet-only): the backend against the
// project's Session on prepared tensors plus the tokenisation, and the ONNX interpreter's plan against
// that Session's Run on the same tensors (goal: <= 2); each pair takes turns in blocks as above.
// The tokenizer is the WordPiece tokenizer.json of tests/support/tokenizer_fixtures.py through the
// tokenizer.json library. Prints milliseconds per batch: best and median of the runs.
//
// Third table (--neighbour, alone): pinned to 4 CPUs of its mask, the backend against the Run, 4 threads
// each, a 32 x 128 batch a call, the sides taking turns call by call, each call after the same condition:
// a neighbour (a spinning process held to each of the 4 CPUs) busy for 1 s that stopped 50 or 100 ms
// before it; a pause of 300 ms; the neighbour busy all the while; the host's other CPUs busy all the while
// (pinned beside busy CPUs). Medians and the slowest call of `repeats` a side. Goals: <= 1.10x the Run's
// median after a burst, no call over 1.5x it; <= 1.05x after the pause.
//
//   embed_bench [repeats] [--quiet-only] [--backend | --interpreter | --neighbour]   (default 7 repeats;
//                                                     --backend: the first table alone, --interpreter: the
//                                                     second alone)

#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <onnxruntime_c_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "local/onnx/model.h"
#include "local/onnx/plan.h"
#include "local/ort/embed_model.h"
#include "local/ort/runtime.h"
#include "local/ort/tests/fixtures.h"
#include "bench/support/embed_texts.h"
#include "platform/core/pool_policy.h"
#include "platform/runtime/runtime.h"

namespace {

using namespace ploven;

using bench::texts;

std::vector<local::ort::Tensor> runtime_inputs(const std::vector<local::embed::TokenEncoding>& encodings) {
  const std::size_t n = encodings.size(), length = encodings[0].ids.size();
  std::vector<std::int64_t> ids(n * length), mask(n * length), types(n * length);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < length; ++j) {
      ids[i * length + j] = encodings[i].ids[j];
      mask[i * length + j] = encodings[i].attention_mask[j];
      types[i * length + j] = encodings[i].type_ids[j];
    }
  }
  const std::vector<std::int64_t> shape{static_cast<std::int64_t>(n), static_cast<std::int64_t>(length)};
  return {local::ort::Tensor::of<std::int64_t>(local::ort::ElementType::Int64, shape, ids),
          local::ort::Tensor::of<std::int64_t>(local::ort::ElementType::Int64, shape, mask),
          local::ort::Tensor::of<std::int64_t>(local::ort::ElementType::Int64, shape, types)};
}

// The Runtime's C API, reached in the library the backend loads, used as its own users use it.
const OrtApi& raw_api() {
  static const OrtApi* api = [] {
    void* library = ::dlopen(local::ort::library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error(::dlerror());
    using GetApiBase = const OrtApiBase* (*)();
    auto base = reinterpret_cast<GetApiBase>(::dlsym(library, "OrtGetApiBase"))();
    return base->GetApi(ORT_API_VERSION);
  }();
  return *api;
}

void check(OrtStatus* status) {
  if (status == nullptr) return;
  const std::string message = raw_api().GetErrorMessage(status);
  raw_api().ReleaseStatus(status);
  throw std::runtime_error(message);
}

// A session with the Runtime's default options and `threads` intra-op threads (and, with `spin` false,
// its threads sleeping between the pieces of a run instead of spinning; with `stop_after_run`, spinning
// within a run only). The one option more turns
// off the SkipLayerNormalization fusion, which crashes the Runtime on this graph's bias-less
// LayerNormalization nodes (the backend turns it off too).
class RawSession {
 public:
  RawSession(const std::filesystem::path& file, unsigned threads, bool spin = true, bool stop_after_run = false) {
    const OrtApi& a = raw_api();
    check(a.CreateEnv(ORT_LOGGING_LEVEL_ERROR, "embed_bench", &env_));
    check(a.CreateSessionOptions(&options_));
    check(a.SetIntraOpNumThreads(options_, static_cast<int>(threads)));
    if (!spin) check(a.AddSessionConfigEntry(options_, "session.intra_op.allow_spinning", "0"));
    if (stop_after_run) check(a.AddSessionConfigEntry(options_, "session.force_spinning_stop", "1"));
    check(a.AddSessionConfigEntry(options_, "optimization.disable_specified_optimizers", "SkipLayerNormFusion"));
    check(a.CreateSession(env_, file.c_str(), options_, &session_));
    check(a.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_));
  }
  ~RawSession() {
    const OrtApi& a = raw_api();
    a.ReleaseMemoryInfo(memory_);
    a.ReleaseSession(session_);
    a.ReleaseSessionOptions(options_);
    a.ReleaseEnv(env_);
  }
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;

  // Tokenised texts in, the first output (the token states) out, released at once.
  void run(const std::vector<local::embed::TokenEncoding>& encodings) {
    const OrtApi& a = raw_api();
    const std::size_t n = encodings.size(), length = encodings[0].ids.size();
    std::vector<std::int64_t> columns[3];
    for (auto& column : columns) column.resize(n * length);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < length; ++j) {
        columns[0][i * length + j] = encodings[i].ids[j];
        columns[1][i * length + j] = encodings[i].attention_mask[j];
        columns[2][i * length + j] = encodings[i].type_ids[j];
      }
    }
    const std::int64_t shape[2] = {static_cast<std::int64_t>(n), static_cast<std::int64_t>(length)};
    OrtValue* inputs[3] = {};
    for (int k = 0; k < 3; ++k) {
      check(a.CreateTensorWithDataAsOrtValue(memory_, columns[k].data(), columns[k].size() * sizeof(std::int64_t),
                                             shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[k]));
    }
    const char* input_names[3] = {"input_ids", "attention_mask", "token_type_ids"};
    const char* output_names[1] = {"last_hidden_state"};
    OrtValue* output = nullptr;
    OrtStatus* status = a.Run(session_, nullptr, input_names, inputs, 3, output_names, 1, &output);
    for (OrtValue* value : inputs) a.ReleaseValue(value);
    if (output != nullptr) a.ReleaseValue(output);
    check(status);
  }

 private:
  OrtEnv* env_ = nullptr;
  OrtSessionOptions* options_ = nullptr;
  OrtSession* session_ = nullptr;
  OrtMemoryInfo* memory_ = nullptr;
};

// One spinning child process per usable CPU while it lives.
class BusyLoad {
 public:
  BusyLoad() {
    for (unsigned i = 0; i < pool::usable_cpus(); ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the bench, however it ends
        if (::getppid() == 1) ::_exit(0);
        volatile std::uint64_t x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) children_.push_back(pid);
    }
    ::usleep(500000);  // the spinners run when the first measurement starts
  }
  ~BusyLoad() {
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

 private:
  std::vector<pid_t> children_;
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen, runnable;
  in >> one >> five >> fifteen >> runnable;
  return one + " " + five + " " + fifteen + " (runnable " + runnable + ")";
}

struct Timings {
  double best = 1e300;
  double median = 0;
};

Timings summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2]};
}

double since_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Runs of a side in a row, and the pause after them: the Runtime's workers spin on for a while after a
// run, and a side run right after another's would start beside them (the interpreter at 1 x 128 looked
// 1.5-1.9x the Run side by side run by run, 0.99x in blocks).
constexpr int kBlockRuns = 10;
constexpr std::chrono::milliseconds kBlockPause{100};

// Each side once as a warm-up, then `repeats` rounds of a block of kBlockRuns runs of every side, with
// a pause after each block; the order rotates from one round to the next, so that no side always
// follows the same other.
std::vector<Timings> in_blocks(int repeats, const std::vector<std::function<void()>>& sides) {
  for (const auto& side : sides) side();
  const std::size_t n = sides.size();
  std::vector<std::vector<double>> ms(n);
  for (int i = 0; i < repeats; ++i) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t side = (static_cast<std::size_t>(i) + k) % n;
      std::this_thread::sleep_for(kBlockPause);
      for (int run = 0; run < kBlockRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        sides[side]();
        ms[side].push_back(since_ms(start));
      }
    }
  }
  std::vector<Timings> timings;
  for (auto& side : ms) timings.push_back(summarise(std::move(side)));
  return timings;
}

// Our backend over the MiniLM model placed in `cache`, in batches of up to 32 texts.
std::shared_ptr<local::ort::OnnxEmbedModel> open_backend(const std::filesystem::path& cache, unsigned threads) {
  llm::EmbedOptions options;
  options.model_name = "AllMiniLML6V2";
  options.cache_dir = cache;
  options.show_download_progress = false;
  options.max_batch_size = 32;
  local::ort::OnnxEmbedSettings settings;
  settings.threads = threads;
  return local::ort::OnnxEmbedModel::from_options(options, settings);
}

// The backend against the Runtime's own Run, in blocks, in the condition the caller set up.
void block_rows(const char* condition, const std::filesystem::path& file, const std::filesystem::path& cache,
                      const local::embed::TextEncoder& encoder, int repeats) {
  constexpr unsigned kThreads = 8;
  const pool::Decision decision = pool::decide_now(kThreads, 0, 0, pool::Steps::shared);
  const pool::MachineLoad load = pool::machine_load(true);
  std::printf("%s: %u CPUs, other work on them %.1f CPUs (quota %.1f); load average %s; the backend opens with "
              "spinning %s\n",
              condition, load.cpus, load.others, load.quota, load_average().c_str(), decision.spin ? "on" : "off");
  RawSession reference(file, kThreads);
  RawSession sleeping(file, kThreads, false);
  RawSession within_run(file, kThreads, true, true);
  auto backend = open_backend(cache, kThreads);
  for (std::size_t batch : {1U, 32U}) {
    const std::vector<std::string> batch_texts = texts(batch);
    const auto run_reference = [&] { reference.run(encoder.encode_batch(batch_texts)); };
    const auto run_sleeping = [&] { sleeping.run(encoder.encode_batch(batch_texts)); };
    const auto run_within_run = [&] { within_run.run(encoder.encode_batch(batch_texts)); };
    const auto run_backend = [&] { (void)rt::block_on(backend->embed(batch_texts)); };
    const std::vector<Timings> timings = in_blocks(repeats, {run_backend, run_reference, run_sleeping, run_within_run});
    const Timings o = timings[0], t = timings[1], q = timings[2], b = timings[3];
    std::printf("%-7s %-9s %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %7.3f %7.3f %7.3f %7.3f\n", condition,
                (std::to_string(batch) + "x128").c_str(), t.best, t.median, q.best, q.median, b.best, b.median, o.best,
                o.median, o.best / t.best, o.median / t.median, o.best / q.best, o.median / q.median);
  }
  std::printf("%s: load average after: %s\n", condition, load_average().c_str());
}

// The backend against the Session on prepared tensors plus the tokenisation, and the interpreter's plan
// against the Session's Run, at 4 and 8 threads, each pair in blocks, in the condition the caller set up.
void interpreter_rows(const char* condition, const std::filesystem::path& file, const std::filesystem::path& cache,
                      const local::embed::TextEncoder& encoder, int repeats) {
  std::printf("%s: load average %s\n", condition, load_average().c_str());
  for (unsigned threads : {4U, 8U}) {
    local::ort::Session session(file, threads);
    const auto plan = local::onnx::Plan::build(local::onnx::parse_model_file(file), threads);
    auto backend = open_backend(cache, threads);
    for (std::size_t batch : {1U, 32U}) {
      const std::vector<std::string> batch_texts = texts(batch);
      const auto prepared = runtime_inputs(encoder.encode_batch(batch_texts));
      std::vector<local::onnx::Tensor> interp_inputs;
      for (const local::ort::Tensor& t : prepared) {
        interp_inputs.push_back(local::onnx::Tensor::from<std::int64_t>(t.shape, t.values<std::int64_t>()));
      }
      // Two pairs, each on its own: after one of the Runtime's sides two pools of it would still hold
      // CPUs that the interpreter's runs, which always came after one, then waited for.
      const std::vector<Timings> backend_pair = in_blocks(repeats, {
          [&] { (void)session.run(runtime_inputs(encoder.encode_batch(batch_texts))); },
          [&] { (void)rt::block_on(backend->embed(batch_texts)); },
      });
      const std::vector<Timings> interpreter_pair = in_blocks(repeats, {
          [&] { (void)session.run(prepared); },
          [&] { (void)plan->run(interp_inputs); },
      });
      const Timings baseline = backend_pair[0], ours = backend_pair[1];
      const Timings runtime = interpreter_pair[0], interp = interpreter_pair[1];
      std::printf("%-7s %-9s %-7u %9.2f %9.2f %7.3f %7.3f %9.2f %9.2f %7.3f %7.3f\n", condition,
                  (std::to_string(batch) + "x128").c_str(), threads, baseline.best, ours.best,
                  ours.best / baseline.best, ours.median / baseline.median, runtime.best, interp.best,
                  interp.best / runtime.best, interp.median / runtime.median);
    }
  }
  std::printf("%s: load average after: %s\n", condition, load_average().c_str());
}

// Spinning child processes, one held to each CPU of `cpus`, stopped until run().
class Spinners {
 public:
  Spinners(const std::vector<int>& cpus, bool running) {
    for (int cpu : cpus) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() == 1) ::_exit(0);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        (void)::sched_setaffinity(0, sizeof one, &one);
        volatile std::uint64_t x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) children_.push_back(pid);
    }
    if (!running) stop();
    ::usleep(500000);
  }
  ~Spinners() {
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;
  void stop() {
    for (pid_t pid : children_) ::kill(pid, SIGSTOP);
  }
  void run() {
    for (pid_t pid : children_) ::kill(pid, SIGCONT);
  }

 private:
  std::vector<pid_t> children_;
};

// The backend against the Run after a neighbour's burst and in the other conditions (the table's comment).
void neighbour_rows(const std::filesystem::path& file, const std::filesystem::path& cache,
                    const local::embed::TextEncoder& encoder, int repeats, const std::vector<int>& mask,
                    const std::vector<int>& others) {
  constexpr unsigned kThreads = 4;
  struct Condition {
    const char* name;
    int after_ms;  // -1: no burst
    bool busy_mask, busy_others;
  };
  const Condition conditions[] = {{"after 50 ms", 50, false, false}, {"after 100 ms", 100, false, false},
                                  {"pause 300 ms", -1, false, false}, {"busy", -1, true, false},
                                  {"pinned", -1, false, true}};
  RawSession reference(file, kThreads);
  auto backend = open_backend(cache, kThreads);
  const std::vector<std::string> batch_texts = texts(32);
  const auto run_reference = [&] { reference.run(encoder.encode_batch(batch_texts)); };
  const auto run_backend = [&] { (void)rt::block_on(backend->embed(batch_texts)); };
  run_reference();
  run_backend();
  std::printf("ONNX Runtime 32 x 128, %u threads a side on 4 CPUs; ms: median (slowest)\n", kThreads);
  for (const Condition& c : conditions) {
    Spinners neighbour(c.after_ms >= 0 || c.busy_mask ? mask : std::vector<int>{}, c.busy_mask);
    Spinners host(c.busy_others ? others : std::vector<int>{}, true);
    const auto before = [&] {
      if (c.after_ms >= 0) {
        neighbour.run();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        neighbour.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.busy_mask || c.busy_others ? 50 : 300));
      }
    };
    std::vector<double> ours, theirs;
    for (int i = 0; i < repeats; ++i) {
      before();
      auto start = std::chrono::steady_clock::now();
      run_backend();
      ours.push_back(since_ms(start));
      before();
      start = std::chrono::steady_clock::now();
      run_reference();
      theirs.push_back(since_ms(start));
    }
    const double slowest = *std::max_element(ours.begin(), ours.end());
    const double their_slowest = *std::max_element(theirs.begin(), theirs.end());
    const Timings o = summarise(ours), t = summarise(theirs);
    std::printf("  O1 %12s: ours %8.1f (%8.1f), Run %8.1f (%8.1f): %.2fx median, slowest %.2fx the Run's median\n",
                c.name, o.median, slowest, t.median, their_slowest, o.median / t.median, slowest / t.median);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quiet_only = false;
  bool interpreter_only = false;
  bool backend_only = false;
  bool neighbour = false;
  int repeats_arg = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--quiet-only") {
      quiet_only = true;
    } else if (std::string_view(argv[i]) == "--interpreter") {
      interpreter_only = true;
    } else if (std::string_view(argv[i]) == "--backend") {
      backend_only = true;
    } else if (std::string_view(argv[i]) == "--neighbour") {
      neighbour = true;
    } else {
      repeats_arg = std::atoi(argv[i]);
    }
  }
  const int repeats = repeats_arg > 0 ? repeats_arg : 7;
  // Pinned before anything reads the mask (the backend's pool policy among them).
  std::vector<int> mask, others;
  if (neighbour) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    (void)::sched_getaffinity(0, sizeof allowed, &allowed);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) (mask.size() < 4 ? mask : others).push_back(cpu);
    }
    cpu_set_t four;
    CPU_ZERO(&four);
    for (int cpu : mask) CPU_SET(cpu, &four);
    (void)::sched_setaffinity(0, sizeof four, &four);
  }
  local::ort::testing::ScratchDir dir;
  const std::string repo = "Qdrant/all-MiniLM-L6-v2-onnx";
  local::ort::testing::place_model(dir.path(), repo, "model.onnx", "--vocab 30522");
  local::ort::testing::write_wordpiece_tokenizer(dir.path() / repo / "tokenizer.json");
  const std::filesystem::path file = dir.path() / repo / "model.onnx";
  const local::embed::TextEncoderPtr tokenizer =
      local::embed::load_tokenizer_json(dir.path() / repo / "tokenizer.json");
  const local::embed::TextEncoder& encoder = *tokenizer;
  if (encoder.encode_batch(texts(1))[0].ids.size() != 128) {
    std::fprintf(stderr, "the bench texts are not 128 tokens long\n");
    return 1;
  }

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (neighbour) {
    neighbour_rows(file, dir.path(), encoder, repeats, mask, others);
    return 0;
  }
  if (!interpreter_only) {
    std::printf("8 threads; milliseconds per batch, best and median; Run: spinning (its default), Run-s: not, "
                "Run-r: within a run only\n");
    std::printf("%-7s %-9s %9s %9s %9s %9s %9s %9s %9s %9s %7s %7s %7s %7s\n", "load", "batch", "Run", "med", "Run-s",
                "med", "Run-r", "med", "ours", "med", "/Run", "med", "/Run-s", "med");
    block_rows("quiet", file, dir.path(), encoder, repeats);
    if (!quiet_only) {
      BusyLoad load;
      block_rows("busy", file, dir.path(), encoder, repeats);
    }
  }

  if (backend_only) return 0;
  std::printf("\nbest times; ratios of the best and of the medians\n");
  std::printf("%-7s %-9s %-7s %9s %9s %7s %7s %9s %9s %7s %7s\n", "load", "batch", "threads", "run+tok", "backend",
              "ratio", "med", "runtime", "interp", "ratio", "med");
  interpreter_rows("quiet", file, dir.path(), encoder, repeats);
  if (!quiet_only) {
    BusyLoad load;
    interpreter_rows("busy", file, dir.path(), encoder, repeats);
  }
  return 0;
}
