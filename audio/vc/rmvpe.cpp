/*
 * Estimates a pitch track from audio with an ONNX model. load parses the graph, works out which
 * input takes the samples and which output holds the scores, and compiles the plan; estimate runs
 * that plan and passes the scores to decode_pitch, which picks one bin per frame and turns it into
 * hertz. The indices found at load stay valid because the plan keeps the graph's order.
 */
#include "audio/vc/rmvpe.h"

#include <cmath>
#include <limits>
#include <optional>

#include "local/onnx/model.h"
#include "local/onnx/plan.h"
#include "local/onnx/tensor.h"

namespace ploven::audio::vc {

namespace {

// Earlier names win over earlier positions in the graph. With no match the answer is 0, the first
// entry, and for an empty list that is out of range, which the checks in load catch.
template <class Facts>
std::size_t resolve(const Facts& facts, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    for (std::size_t i = 0; i < facts.size(); ++i) {
      if (facts[i].name == name) return i;
    }
  }
  return 0;
}

}  // namespace

std::shared_ptr<const RmvpeModel> RmvpeModel::load(const std::filesystem::path& path, float voicing_threshold) {
  local::onnx::Graph graph;
  try {
    graph = local::onnx::parse_model_file(path);
  } catch (const std::exception& e) {
    throw AudioError::rmvpe_load("open " + path.string() + ": " + e.what());
  }
  auto model = std::make_shared<RmvpeModel>();
  // Counts and indices are taken now because the graph is moved into the plan further down.
  model->input_count_ = graph.inputs.size();
  model->audio_input_ = resolve(graph.inputs, {"input", "waveform", "audio", "x"});
  model->logits_output_ = resolve(graph.outputs, {"output", "logits", "salience", "y"});
  if (model->audio_input_ >= graph.inputs.size()) {
    throw AudioError::rmvpe_load("resolved audio input index " + std::to_string(model->audio_input_) +
                                                 " >= input count " + std::to_string(graph.inputs.size()));
  }
  if (model->logits_output_ >= graph.outputs.size()) {
    throw AudioError::rmvpe_load("resolved logits output index " + std::to_string(model->logits_output_) +
                                                 " >= output count " + std::to_string(graph.outputs.size()));
  }
  // Typing and optimisation happen inside the plan build, so its failure is the optimisation's; the
  // plan keeps the graph's input and output order.
  try {
    model->plan_ = local::onnx::Plan::build(std::move(graph));
  } catch (const std::exception& e) {
    throw AudioError::rmvpe_load(std::string("optimize: ") + e.what());
  }
  model->threshold_ = voicing_threshold;
  return model;
}

std::vector<float> RmvpeModel::estimate(std::span<const float> samples) const {
  if (samples.empty()) throw AudioError::rmvpe_input("empty audio buffer; need at least one sample");
  const std::size_t n = samples.size();
  // Rounds up, so a partial hop at the end gets its own frame: kHop + 1 samples make 2 frames.
  const std::size_t frames = n / kHop + (n % kHop != 0 ? 1 : 0);
  std::vector<std::optional<local::onnx::Tensor>> slots(input_count_);
  slots[audio_input_] = local::onnx::Tensor::from<float>({1, static_cast<std::int64_t>(n)}, samples);
  std::vector<local::onnx::Tensor> inputs;
  for (auto& slot : slots) {
    // Only the audio slot is ever filled, so a model with a second input loads but fails here.
    if (!slot) throw AudioError::rmvpe_inference("rmvpe missing input slot");
    inputs.push_back(std::move(*slot));
  }
  std::vector<local::onnx::Tensor> outputs;
  try {
    outputs = plan_->run(std::move(inputs));
  } catch (const std::exception& e) {
    throw AudioError::rmvpe_inference(std::string("onnxinterp run: ") + e.what());
  }
  if (logits_output_ >= outputs.size()) throw AudioError::rmvpe_inference("rmvpe missing logits output");
  const local::onnx::Tensor& logits = outputs[logits_output_];
  if (logits.type() != local::onnx::DType::Float) {
    throw AudioError::rmvpe_inference("logits values<f32>: element type is " + local::onnx::dtype_name(logits.type()) +
                                                      ", expected f32");
  }
  const std::size_t count = logits.size();
  if (count % kBins != 0) {
    throw AudioError::rmvpe_inference("logits length " + std::to_string(count) + " not a multiple of " + std::to_string(kBins));
  }
  // With no logits the decoder gets an empty span and returns 0 for every frame.
  return decode_pitch(count == 0 ? std::span<const float>{} : logits.values<float>(), frames, threshold_);
}

std::vector<float> decode_pitch(std::span<const float> logits, std::size_t frames, float voicing_threshold) {
  std::vector<float> track;
  const std::size_t decoded = logits.size() / RmvpeModel::kBins;
  track.reserve(std::max(frames, decoded));
  // The track always has `frames` entries: surplus decoded frames are ignored and missing ones are
  // filled with 0 at the end.
  for (std::size_t f = 0; f < decoded && f < frames; ++f) {
    const float* x = logits.data() + f * RmvpeModel::kBins;
    float m = -std::numeric_limits<float>::infinity();
    std::size_t b = 0;
    for (std::size_t i = 0; i < RmvpeModel::kBins; ++i) {
      // The strict comparison keeps the lowest bin when several share the maximum.
      if (x[i] > m) {
        m = x[i];
        b = i;
      }
    }
    float sum = 0;
    // Subtracting the maximum keeps the exponentials from overflowing and makes 1 / sum the
    // softmax probability of the best bin; two equal peaks far above the rest give about 0.5.
    for (std::size_t i = 0; i < RmvpeModel::kBins; ++i) sum += std::exp(x[i] - m);
    const float confidence = sum > 0 ? 1.0f / sum : 0.0f;
    // A pitch of 0 marks the frame as unvoiced; a confidence equal to the threshold still counts
    // as voiced.
    if (voicing_threshold > confidence) {
      track.push_back(0.0f);
      continue;
    }
    float cents = static_cast<float>(b);
    // Bins are 20 cents apart, so 60 bins up is 1200 cents and doubles the frequency.
    cents = cents * 20.0f;
    cents = cents + 1997.3794f;
    cents = cents + -1884.0f;
    track.push_back(10.0f * std::exp2(cents / 1200.0f));
  }
  track.resize(frames, 0.0f);
  return track;
}

}  // namespace ploven::audio::vc
