// Text embeddings on a MiniLM-L6-shaped BERT with random weights (written by tests/support/onnx_bert.py
// with the full 30522-token vocabulary): batches of 1 x 128 and 32 x 128 tokens at 4 and 8 threads.
//   - our ONNX Runtime backend (`OnnxEmbedModel::embed`, awaited) against the Runtime's own Run on
//     prepared tensors plus the tokenisation of the same texts (goal: <= 1.05);
//   - the ONNX interpreter's plan against the Runtime's Run on the same tensors (goal: <= 2).
// The tokenizer is the WordPiece tokenizer.json of tests/support/tokenizer_fixtures.py through the
// tokenizer.json library, the same in both columns. Prints milliseconds per batch, best of runs.
//
//   embed_bench [repeats]   (default 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "local/onnx/model.h"
#include "local/onnx/plan.h"
#include "local/ort/embed_model.h"
#include "local/ort/runtime.h"
#include "local/ort/tests/fixtures.h"
#include "bench/support/embed_texts.h"
#include "platform/runtime/runtime.h"

namespace {

using namespace ploven;

using bench::best_ms;
using bench::texts;

std::vector<ort::Tensor> runtime_inputs(const std::vector<embed::TokenEncoding>& encodings) {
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
  return {ort::Tensor::of<std::int64_t>(ort::ElementType::Int64, shape, ids),
          ort::Tensor::of<std::int64_t>(ort::ElementType::Int64, shape, mask),
          ort::Tensor::of<std::int64_t>(ort::ElementType::Int64, shape, types)};
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  testing::ScratchDir dir;
  const std::string repo = "Qdrant/all-MiniLM-L6-v2-onnx";
  testing::place_model(dir.path(), repo, "model.onnx", "--vocab 30522");
  testing::write_wordpiece_tokenizer(dir.path() / repo / "tokenizer.json");
  const std::filesystem::path file = dir.path() / repo / "model.onnx";
  const embed::TextEncoderPtr tokenizer = embed::load_tokenizer_json(dir.path() / repo / "tokenizer.json");
  const embed::TextEncoder& encoder = *tokenizer;
  if (encoder.encode_batch(texts(1))[0].ids.size() != 128) {
    std::fprintf(stderr, "the bench texts are not 128 tokens long\n");
    return 1;
  }

  std::printf("%-9s %-7s %12s %12s %8s %12s %12s %8s\n", "batch", "threads", "runtime+tok", "backend", "ratio",
              "runtime", "interpreter", "ratio");
  for (unsigned threads : {4U, 8U}) {
    ort::Session session(file, threads);
    const auto plan = onnx::Plan::build(onnx::parse_model_file(file), threads);
    llm::EmbedOptions options;
    options.model_name = "AllMiniLML6V2";
    options.cache_dir = dir.path();
    options.show_download_progress = false;
    options.max_batch_size = 32;
    ort::OnnxEmbedSettings settings;
    settings.threads = threads;
    auto backend = ort::OnnxEmbedModel::from_options(options, settings);
    for (std::size_t batch : {1U, 32U}) {
      const std::vector<std::string> batch_texts = texts(batch);
      const double baseline = best_ms(repeats, [&] {
        const auto encodings = encoder.encode_batch(batch_texts);
        (void)session.run(runtime_inputs(encodings));
      });
      const double ours = best_ms(repeats, [&] { (void)rt::block_on(backend->embed(batch_texts)); });
      const auto prepared = runtime_inputs(encoder.encode_batch(batch_texts));
      const double runtime = best_ms(repeats, [&] { (void)session.run(prepared); });
      std::vector<onnx::Tensor> interp_inputs;
      for (const ort::Tensor& t : prepared) {
        interp_inputs.push_back(onnx::Tensor::from<std::int64_t>(t.shape, t.values<std::int64_t>()));
      }
      const double interp = best_ms(repeats, [&] { (void)plan->run(interp_inputs); });
      std::printf("%-9s %-7u %12.2f %12.2f %8.3f %12.2f %12.2f %8.2f\n", (std::to_string(batch) + "x128").c_str(),
                  threads, baseline, ours, ours / baseline, runtime, interp, interp / runtime);
    }
  }
  return 0;
}
