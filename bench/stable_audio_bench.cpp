// One sampling step of the full-size Stable Audio (small) diffusion transformer as the engine runs it
// (through the backend's interface, from f32 latents to f32 predictions), against the same module in
// python3-torch (bench/support/stable_audio_dit.py) on the same weights, in one run. The weights are a
// zero-sparse checkpoint of the published shapes (tests/support/stable_audio_models.py full), deleted
// afterwards. Goal: at most 1.1 × python3-torch's time.
//
//   stable_audio_bench [seconds of audio (default 10)] [runs (default 5)]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "audio/music/stable_audio.h"
#include "local/torch/backend.h"

using namespace ploven;

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (!local::torch::available()) {
    std::printf("stable_audio_bench: the libtorch backend is not built: %s\n", local::torch::unavailable_reason().c_str());
    return 1;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("stable-audio-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "model.safetensors";
  const std::string fixture = "/usr/bin/python3 " + std::string(PLOVEN_SOURCE_DIR) +
                              "/tests/support/stable_audio_models.py full '" + file.string() + "'";
  if (std::system(fixture.c_str()) != 0) return 1;

  const auto& factory =
      local::torch::entry_as<audio::stable_audio::NetworkFactory>(audio::stable_audio::kNetworkEntry);
  audio::stable_audio::LoadReport report;
  auto network = factory.load(file, audio::stable_audio::Architecture::small(), audio::stable_audio::Dtype::F32, report);
  const auto frames = static_cast<std::size_t>(audio::stable_audio_latent_frames(static_cast<float>(seconds)));
  std::mt19937 rng(0);
  std::normal_distribution<float> normal;
  std::vector<float> x(64 * frames), tokens(64 * 768);
  for (float& v : x) v = normal(rng);
  for (float& v : tokens) v = normal(rng);

  // Runs alternate between the engine and the baseline, so that a busy machine's changing load reaches
  // both alike; each baseline run is its own process (weights loaded, one warm-up, one timed forward).
  const std::string baseline = "/usr/bin/python3 " + std::string(PLOVEN_SOURCE_DIR) + "/bench/support/stable_audio_dit.py '" +
                               file.string() + "' " + std::to_string(frames) + " 1 " + std::to_string(local::torch::threads());
  std::vector<double> ours_times, their_times;
  (void)network->dit_forward(x, frames, tokens, 0.5f, 0.0f, static_cast<float>(seconds));
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    (void)network->dit_forward(x, frames, tokens, 0.5f, 0.0f, static_cast<float>(seconds));
    ours_times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    double t = 0.0;
    if (FILE* pipe = ::popen(baseline.c_str(), "r")) {
      if (std::fscanf(pipe, "%lf", &t) == 1) their_times.push_back(t);
      ::pclose(pipe);
    }
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double ours = median(ours_times);
  const double theirs = median(their_times);
  network.reset();
  std::filesystem::remove_all(dir);
  std::printf("stable_audio_bench: DiT step, small model, %zu latent frames (%.1f s of audio), %u threads\n", frames,
              seconds, local::torch::threads());
  std::printf("  engine         %8.1f ms (median of %d)\n", ours * 1e3, runs);
  std::printf("  python3-torch  %8.1f ms (median of %d)\n", theirs * 1e3, runs);
  if (theirs > 0) std::printf("  ratio          %8.3f (goal <= 1.1)\n", ours / theirs);
  return theirs > 0 ? 0 : 1;
}
