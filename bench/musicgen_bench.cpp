// MusicGen-small decoding steps at full size through the libtorch backend, against the same cached
// decoder in python3-torch (bench/support/musicgen_decoder.py) on the same weights, in one run. A step
// feeds one new position for the conditional and the unconditional row as one batch of two against the
// key/value cache of the earlier ones, so its cost grows only slowly with the step number; the benchmark
// runs every step of a clip (frames + 3 steps for 50 frames per second) and reports the mean per step over
// the first 2 s and over the whole clip. The weights are a zero-sparse checkpoint of the published shapes
// (tests/support/music_models.py sparse_musicgen_small), deleted afterwards. The baseline process stays up
// and the two alternate, one step each, so that both see the same load of a shared machine; with "busy"
// one spinning process per core keeps the machine loaded for the whole run. Goal: at most 1.05 ×
// python3-torch's time quiet, 1.2 × busy. Also prints the real-time factor (decoding time / audio time).
//
//   musicgen_bench [seconds of audio (default 10)] [quiet | busy] [threads (default: the backend's)]

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio/music/library/musicgen.h"
#include "local/torch/entry.h"

using namespace ploven;
using namespace ploven::audio::music;

namespace {

/// One spinning process per core until stopped: the load of a busy machine.
class Spinners {
 public:
  explicit Spinners(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Spinners() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;

 private:
  std::vector<pid_t> pids_;
};

double mean(const std::vector<double>& xs, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += xs[i];
  return n == 0 ? 0.0 : sum / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const bool busy = argc > 2 && std::string(argv[2]) == "busy";
  const auto dir = std::filesystem::temp_directory_path() / ("musicgen-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string fixture = "/usr/bin/python3 " + std::string(PLOVEN_SOURCE_DIR) +
                              "/tests/support/music_models.py sparse_musicgen_small '" + dir.string() + "'";
  if (std::system(fixture.c_str()) != 0) return 1;
  const auto file = dir / "model.safetensors";
  const auto steps = static_cast<std::size_t>(std::ceil(seconds * 50.0)) + 3;
  const std::size_t short_steps = std::min<std::size_t>(steps, 2 * 50 + 3);
  const int wanted = argc > 3 ? std::atoi(argv[3]) : 0;
  at::set_num_threads(wanted > 0 ? wanted : static_cast<int>(ploven::local::torch::backend::default_threads()));
  const int threads = at::get_num_threads();

  // The baseline reads step numbers from a FIFO and answers each with its seconds.
  const auto fifo = dir / "steps";
  if (::mkfifo(fifo.c_str(), 0600) != 0) return 1;
  const std::string baseline = "/usr/bin/python3 " + std::string(PLOVEN_SOURCE_DIR) + "/bench/support/musicgen_decoder.py '" +
                               file.string() + "' " + std::to_string(threads) + " " + std::to_string(steps) + " < '" +
                               fifo.string() + "'";
  FILE* answers = ::popen(baseline.c_str(), "r");
  if (answers == nullptr) return 1;
  FILE* steps_out = std::fopen(fifo.c_str(), "w");
  char ready[16] = {};
  if (steps_out == nullptr || std::fscanf(answers, "%15s", ready) != 1) return 1;

  std::vector<double> ours, theirs;
  {
    c10::InferenceMode inference;
    // As the engine loads it: the weights used in place from the file's mapping.
    MusicGenModel model = MusicGenModel::load(WeightSource(open_safetensors_store(file)), MusicGenModelConfig{});
    at::manual_seed(0);
    const std::array<at::Tensor, 2> rows{at::randn({1, 12, 1024}), at::randn({1, 1, 1024})};
    auto column = [] { return at::randint(0, 2049, {1, 4, 1}, at::kLong).expand({2, 4, 1}); };
    {
      DecoderCache warm = model.decoder.start(rows, 8);
      for (int i = 0; i < 8; ++i) (void)model.decoder.step(column(), warm);
    }
    const auto spinners = busy ? std::make_unique<Spinners>(std::thread::hardware_concurrency()) : nullptr;
    DecoderCache cache = model.decoder.start(rows, static_cast<std::int64_t>(steps));
    for (std::size_t s = 0; s < steps; ++s) {
      at::Tensor ids = column();
      const auto start = std::chrono::steady_clock::now();
      (void)model.decoder.step(ids, cache);
      ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      std::fprintf(steps_out, "%zu\n", s);
      std::fflush(steps_out);
      double t = 0;
      if (std::fscanf(answers, "%lf", &t) != 1) break;
      theirs.push_back(t);
    }
  }
  std::fclose(steps_out);
  ::pclose(answers);
  std::filesystem::remove_all(dir);

  std::printf("musicgen_bench: MusicGen small cached decoding steps (batch of 2 for guidance), %.1f s of audio "
              "(%zu steps), %d threads, %s\n",
              seconds, steps, threads, busy ? "busy (one spinning process per core)" : "no extra load");
  if (theirs.size() != ours.size()) {
    std::printf("  python3-torch baseline failed\n");
    return 1;
  }
  std::printf("  clip      steps   engine (ms/step)   python3-torch (ms/step)   ratio\n");
  std::vector<std::size_t> clips{short_steps};
  if (steps != short_steps) clips.push_back(steps);
  for (std::size_t n : clips) {
    const double a = mean(ours, n) * 1e3, b = mean(theirs, n) * 1e3;
    std::printf("  %5.1f s   %5zu   %16.1f   %23.1f   %.3f\n", static_cast<double>(n - 3) / 50.0, n, a, b, a / b);
  }
  const double a = mean(ours, steps) * static_cast<double>(steps), b = mean(theirs, steps) * static_cast<double>(steps);
  std::printf("  whole clip: engine %.1f s, python3-torch %.1f s; goal ratio <= %s\n", a, b, busy ? "1.2" : "1.05");
  std::printf("  real-time factor (decoding time / audio time): engine %.2f, python3-torch %.2f\n", a / seconds,
              b / seconds);
  return 0;
}
