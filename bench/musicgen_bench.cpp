// MusicGen-small decoding steps at full size through the libtorch backend, against the same decoder in
// python3-torch (bench/support/musicgen_decoder.py) on the same weights, in one run. A step runs the whole
// prefix through the decoder twice (conditional and unconditional; there is no key/value cache), so its
// cost grows with the step number: the benchmark times the steps at a few positions of a clip and sums
// the cost line they fit over every step of the clip (frames + 3 steps for 50 frames per second). The
// weights are a zero-sparse checkpoint of the published shapes (tests/support/music_models.py
// sparse_musicgen_small), deleted afterwards. The baseline process stays up and the two alternate, one
// step each, so that both see the same load of a shared machine. Goal: at most 1.1 × python3-torch's time. Also prints the
// real-time factor (generation time / audio time) that follows.
//
//   musicgen_bench [seconds of audio (default 10)] [positions sampled (default 3)]

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "audio/music/library/musicgen.h"
#include "local/torch/entry.h"

using namespace ploven;
using namespace ploven::audio::music;

namespace {

/// The seconds of decoding step `step` (two decoder passes over step + 1 positions).
double time_step(MusicGenModel& model, std::int64_t step, const at::Tensor& cond, const at::Tensor& uncond) {
  at::Tensor ids = at::randint(0, 2049, {1, 4, step + 1}, at::kLong);
  const auto start = std::chrono::steady_clock::now();
  auto a = model.decoder.forward(ids, cond, 0, true);
  auto b = model.decoder.forward(ids, uncond, 0, true);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The sum over steps 0..n-1 of the line through the measured (step, seconds) points (least squares).
double total_of(const std::vector<std::pair<double, double>>& points, std::int64_t n) {
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (auto [x, y] : points) sx += x, sy += y, sxx += x * x, sxy += x * y;
  const double k = static_cast<double>(points.size());
  const double slope = (k * sxy - sx * sy) / (k * sxx - sx * sx);
  const double base = (sy - slope * sx) / k;
  const double steps = static_cast<double>(n);
  return base * steps + slope * steps * (steps - 1) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int samples = std::max(2, argc > 2 ? std::atoi(argv[2]) : 3);
  const auto dir = std::filesystem::temp_directory_path() / ("musicgen-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string fixture = "/usr/bin/python3 " + std::string(PLOVEN_SOURCE_DIR) +
                              "/tests/support/music_models.py sparse_musicgen_small '" + dir.string() + "'";
  if (std::system(fixture.c_str()) != 0) return 1;
  const auto file = dir / "model.safetensors";
  const std::int64_t steps = static_cast<std::int64_t>(std::ceil(seconds * 50.0)) + 3;
  std::vector<std::int64_t> positions;
  for (int i = 0; i < samples; ++i) positions.push_back((steps - 1) * i / (samples - 1));
  at::set_num_threads(static_cast<int>(ploven::local::torch::backend::default_threads()));
  const int threads = at::get_num_threads();

  // The baseline reads step numbers from a FIFO and answers each with its seconds.
  const auto fifo = dir / "steps";
  if (::mkfifo(fifo.c_str(), 0600) != 0) return 1;
  const std::string baseline = "/usr/bin/python3 " + std::string(PLOVEN_SOURCE_DIR) + "/bench/support/musicgen_decoder.py '" +
                               file.string() + "' " + std::to_string(threads) + " < '" + fifo.string() + "'";
  FILE* answers = ::popen(baseline.c_str(), "r");
  if (answers == nullptr) return 1;
  FILE* steps_out = std::fopen(fifo.c_str(), "w");
  char ready[16] = {};
  if (steps_out == nullptr || std::fscanf(answers, "%15s", ready) != 1) return 1;

  std::vector<std::pair<double, double>> ours, theirs;
  {
    c10::InferenceMode inference;
    // As the engine loads it: the weights used in place from the file's mapping.
    MusicGenModel model = MusicGenModel::load(WeightSource(open_safetensors_store(file)), MusicGenModelConfig{});
    at::manual_seed(0);
    at::Tensor cond = at::randn({1, 12, 1024});
    at::Tensor uncond = at::randn({1, 1, 1024});
    (void)time_step(model, 8, cond, uncond);  // warm-up
    for (std::int64_t s : positions) {
      ours.emplace_back(static_cast<double>(s), time_step(model, s, cond, uncond));
      std::fprintf(steps_out, "%lld\n", static_cast<long long>(s));
      std::fflush(steps_out);
      double t = 0;
      if (std::fscanf(answers, "%lf", &t) == 1) theirs.emplace_back(static_cast<double>(s), t);
    }
  }
  std::fclose(steps_out);
  ::pclose(answers);
  std::filesystem::remove_all(dir);

  std::printf("musicgen_bench: MusicGen small decoding steps, %.1f s of audio (%lld steps), %d threads\n", seconds,
              static_cast<long long>(steps), threads);
  std::printf("  step   engine (s)   python3-torch (s)\n");
  for (std::size_t i = 0; i < ours.size(); ++i) {
    std::printf("  %4.0f   %10.3f   %17.3f\n", ours[i].first, ours[i].second, i < theirs.size() ? theirs[i].second : 0.0);
  }
  if (theirs.size() != ours.size()) {
    std::printf("  python3-torch baseline failed\n");
    return 1;
  }
  const double a = total_of(ours, steps), b = total_of(theirs, steps);
  std::printf("  all steps      engine %8.1f s   python3-torch %8.1f s   ratio %.3f (goal <= 1.1)\n", a, b, a / b);
  std::printf("  real-time factor (decoding time / audio time): engine %.1f, python3-torch %.1f\n", a / seconds,
              b / seconds);
  return 0;
}
