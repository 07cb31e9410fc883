// Text embeddings on the tensor engine's BERT against llama.cpp's BERT on the same weights: a MiniLM-L6
// shaped random-weight model (tests/support/bert_models.py, the full 30522-token vocabulary, the tanh GELU
// that llama.cpp computes) in batches of 1 x 128 and 32 x 128 tokens at 4 and 8 threads.
//   - ours: `TensorkitEmbedModel::embed` awaited (tokenisation, the encoder on the blocking pool, pooling
//     and normalisation), the model loaded through the model cache's in-process hub;
//   - llama.cpp: the same texts tokenised by the same tokenizer, then one llama_decode of the batch (each
//     text its own sequence, mean pooling, default context settings otherwise) and the vectors read and
//     normalised (goal: ours <= 1.05 x llama.cpp).
// Prints milliseconds per batch, the best of runs and their mean.
//
//   bert_bench [repeats] [threads] [batch] [gap_ms]   (default 5 repeats, both thread counts, both
//   batches, runs back to back; gap_ms: a pause before each run, so that each is a burst that finds a
//   CPU quota's budget unspent, as an embedding service answering now and then does)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "llama.h"
#include "local/tensorkit/ggml_log.h"
#include "local/bert/embed_model.h"
#include "local/bert/tests/support/llama_bert.h"
#include "local/ort/tests/fixtures.h"
#include "model-cache/tests/support/fake_hub.h"
#include "bench/support/embed_texts.h"
#include "platform/runtime/runtime.h"

namespace {

using namespace ploven;

using bench::texts;

/// The best and the mean of `repeats` timed runs of `run` after one warm-up, each after a pause of
/// `gap`, in milliseconds. Back to back, the mean is the time of work that goes on: under a CPU quota
/// it counts the runs the kernel held back once the budget of a period was spent, which the best hides.
struct Times {
  double best = 1e300;
  double mean = 0;
};

Times time_ms(int repeats, std::chrono::milliseconds gap, const std::function<void()>& run) {
  std::this_thread::sleep_for(gap);
  run();  // warm-up
  Times times;
  for (int i = 0; i < repeats; ++i) {
    std::this_thread::sleep_for(gap);
    const auto start = std::chrono::steady_clock::now();
    run();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    times.best = std::min(times.best, ms);
    times.mean += ms / std::max(1, repeats);
  }
  return times;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// llama.cpp's BERT embeddings of `encodings`, normalised as the embedding model's are.
std::vector<std::vector<float>> llama_embed(local::bert::testing::LlamaBert& llama,
                                            const std::vector<local::embed::TokenEncoding>& encodings) {
  std::vector<std::span<const std::uint32_t>> sequences;
  sequences.reserve(encodings.size());
  for (const local::embed::TokenEncoding& encoding : encodings) sequences.emplace_back(encoding.ids);
  std::vector<std::vector<float>> out = llama.embed(sequences);
  for (std::vector<float>& v : out) {
    double squares = 0;
    for (float x : v) squares += double(x) * x;
    const float norm = static_cast<float>(std::max(std::sqrt(squares), 1e-12));
    for (float& x : v) x /= norm;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  const int only_threads = argc > 2 ? std::atoi(argv[2]) : 0;
  const std::size_t only_batch = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 0;
  const std::chrono::milliseconds gap(argc > 4 ? std::atoi(argv[4]) : 0);
  llama_log_set(::ploven::local::tensorkit::ggml_log_router(), nullptr);
  llama_backend_init();
  local::ort::testing::ScratchDir dir;
  const std::filesystem::path model = dir.path() / "bert";
  const std::string command = std::string("/usr/bin/python3 ") + PLOVEN_SOURCE_DIR + "/tests/support/bert_models.py '" +
                              model.string() + "' --vocab 30522 --act gelu_new --no-onnx";
  if (std::system(command.c_str()) != 0) return 1;
  local::ort::testing::write_wordpiece_tokenizer(model / "tokenizer.json");
  const local::embed::TextEncoderPtr tokenizer = local::embed::load_tokenizer_json(model / "tokenizer.json");
  if (tokenizer->encode_batch(texts(1))[0].ids.size() != 128) {
    std::fprintf(stderr, "the bench texts are not 128 tokens long\n");
    return 1;
  }
  auto hub = std::make_shared<model_cache::testing::FakeHub>();
  hub->piece_size = std::size_t{1} << 20;
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"}) {
    hub->add_file("bench/minilm", name, read_file(model / name));
  }

  std::printf("%-9s %-7s %14s %12s %8s %12s %12s %8s\n", "batch", "threads", "llama.cpp+tok", "tensorkit", "ratio",
              "mean llama", "mean ours", "ratio");
  for (int threads : {1, 4, 8}) {
    if (only_threads == 0 ? threads == 1 : threads != only_threads) continue;
    local::bert::TensorkitEmbedSettings settings;
    settings.threads = static_cast<unsigned>(threads);
    model_cache::hub::HubConfig config;
    config.endpoint = model_cache::testing::FakeHub::kEndpoint;
    config.cache_dir = dir.path() / ("hub-" + std::to_string(threads));
    config.transport = hub;
    settings.hub = config;
    llm::TensorkitEmbedOptions options;
    options.model_id = "bench/minilm";
    const auto ours = rt::block_on(local::bert::TensorkitEmbedModel::from_options(options, settings));
    for (std::size_t batch : {1U, 32U}) {
      if (only_batch != 0 && batch != only_batch) continue;
      const std::vector<std::string> batch_texts = texts(batch);
      local::bert::testing::LlamaBert llama(model / "model.gguf", batch * 128, batch, threads);
      const Times baseline =
          time_ms(repeats, gap, [&] { (void)llama_embed(llama, tokenizer->encode_batch(batch_texts)); });
      const Times tensorkit = time_ms(repeats, gap, [&] { (void)rt::block_on(ours->embed(batch_texts)); });
      std::printf("%-9s %-7d %14.2f %12.2f %8.3f %12.2f %12.2f %8.3f\n", (std::to_string(batch) + "x128").c_str(),
                  threads, baseline.best, tensorkit.best, tensorkit.best / baseline.best, baseline.mean, tensorkit.mean,
                  tensorkit.mean / baseline.mean);
    }
  }
  llama_backend_free();
  return 0;
}
