// The tensor-engine embedding model's options, device choice, engine slot and adapter; the engine's
// load and inference are in engine.cpp (engine_unavailable.cpp in a build without tensorkit).

#include "local/bert/embed_model.h"

#include <charconv>

#include "platform/error/error.h"
#include "platform/runtime/runtime.h"

namespace ploven::local::bert {

namespace {

using Kind = TensorkitEmbedError::Kind;

// EngineUnavailable ignores `message` and has a fixed text. With no default label, a compiler that
// checks enum switches can point out a kind added later; the return after the switch covers a
// value outside the enum.
std::string display(Kind kind, const std::string& message) {
  switch (kind) {
    case Kind::InvalidOptions:
      return "tensorkit embed invalid options: " + message;
    case Kind::ModelLoad:
      return "tensorkit embed model load failed: " + message;
    case Kind::Operation:
      return "tensorkit embed operation failed: " + message;
    case Kind::EngineUnavailable:
      return "tensorkit embed engine not available: compile with the `engine` feature";
    case Kind::TaskPanicked:
      return "tensorkit embed blocking task panicked: " + message;
  }
  return message;
}

/// The ordinal after "cuda:": an unsigned decimal number in the 64-bit range, with an optional "+".
std::uint64_t parse_ordinal(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Tests `text`, not `digits`: "cuda:" gets the empty-string message, while "cuda:+" goes on to
  // the invalid-digit one.
  if (text.empty())
    throw TensorkitEmbedError::invalid_options("invalid CUDA device ordinal: cannot parse integer from empty string");
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first non-digit without an error, so "3x" yields 3 and is caught only
  // because `end` falls short. A "-", or a second "+", is invalid_argument.
  if (digits.empty() || (error == std::errc() && end != digits.data() + digits.size()) ||
      error == std::errc::invalid_argument) {
    throw TensorkitEmbedError::invalid_options("invalid CUDA device ordinal: invalid digit found in string");
  }
  // 18446744073709551616, one past the range, is reported as too large; with an "x" appended it is
  // an invalid digit instead.
  if (error == std::errc::result_out_of_range) {
    // An overflow is reported only when every character is a digit.
    for (char ch : digits) {
      if (ch < '0' || ch > '9')
        throw TensorkitEmbedError::invalid_options("invalid CUDA device ordinal: invalid digit found in string");
    }
    throw TensorkitEmbedError::invalid_options("invalid CUDA device ordinal: number too large to fit in target type");
  }
  return value;
}

TensorkitEmbedError task_failed(std::string text) { return {Kind::TaskPanicked, std::move(text)}; }

}  // namespace

// The base is initialised first, so display reads `message` before it is moved into detail_.
TensorkitEmbedError::TensorkitEmbedError(Kind kind, std::string message)
    : Error(display(kind, message)), kind_(kind), detail_(std::move(message)) {}

// Matching is exact and case-sensitive, so "CPU", "cuda1" and a present but empty string are
// unrecognised. It returns only for the CPU, with ordinal 0.
EmbedDevice parse_embed_device(const std::optional<std::string>& device) {
  const std::string text = device.value_or("cpu");
  EmbedDevice out;
  if (text == "cpu") return out;
  if (text == "cuda" || text.starts_with("cuda:")) {
    out.kind = EmbedDevice::Kind::Cuda;
    // Parsed although the next statement throws anyway: "cuda:x" reports its bad ordinal, and
    // "cuda:1" names device 1 in the refusal.
    if (text != "cuda") out.ordinal = parse_ordinal(std::string_view(text).substr(5));
    throw TensorkitEmbedError::invalid_options("failed to initialise CUDA device " + std::to_string(out.ordinal) +
                                               ": this build has no CUDA support");
  }
  if (text == "metal") {
    throw TensorkitEmbedError::invalid_options("failed to initialise Metal device: this build has no Metal support");
  }
  throw TensorkitEmbedError::invalid_options("unrecognised device specifier: " + text);
}

// `engine` is copied into the base because dimensions_ reads it afterwards; moving it there would
// leave a null pointer and a width of 0.
TensorkitEmbedModel::TensorkitEmbedModel(std::string model_id, llm::TensorkitEmbedOptions options,
                                         TensorkitEmbedSettings settings, TensorkitEmbedEnginePtr engine)
    : EmbeddingSession(task_failed, "the local engine", engine),
      model_id_(std::move(model_id)),
      options_(std::move(options)),
      settings_(std::move(settings)),
      dimensions_(engine ? engine->dimensions() : 0) {}

rt::Task<std::shared_ptr<TensorkitEmbedModel>> TensorkitEmbedModel::from_options(
    llm::TensorkitEmbedOptions options, TensorkitEmbedSettings settings) {
  if (options.device && options.device->empty()) {
    throw TensorkitEmbedError::invalid_options("device must not be empty when specified");
  }
  if (options.model_id && options.model_id->empty()) {
    throw TensorkitEmbedError::invalid_options("model_id must not be empty when specified");
  }
  if (options.revision && options.revision->empty()) {
    throw TensorkitEmbedError::invalid_options("revision must not be empty when specified");
  }
  // Taken before `options` is moved below. The default goes only into model_id_; the stored
  // options keep model_id absent.
  std::string model_id = options.model_id.value_or(kDefaultEmbedModelId);
  // load takes its parameters by value, so these copies leave `options` and `settings` intact for
  // the model, which needs them to load again after an unload.
  TensorkitEmbedEnginePtr engine = co_await TensorkitEmbedEngine::load(options, settings);
  auto model = std::make_shared<TensorkitEmbedModel>(std::move(model_id), std::move(options), std::move(settings),
                                                     std::move(engine));
  co_await model->load();  // takes in the engine just built
  co_return model;
}

// The by-value parameters of load give the returned task its own copies of the options and
// settings, so it does not refer to these members.
rt::Task<TensorkitEmbedEnginePtr> TensorkitEmbedModel::load_engine() const {
  return TensorkitEmbedEngine::load(options_, settings_);
}

rt::Task<std::vector<std::vector<float>>> TensorkitEmbedModel::embed(std::vector<std::string> texts) const {
  // Neither lambda captures anything, so the job holds no reference into this coroutine's frame.
  // The size argument is ignored: the engine encodes the span it receives as one batch.
  auto prepare = [](std::size_t) {
    auto run = [](TensorkitEmbedEngine& engine, std::span<const std::string> texts, const rt::CancelToken& token) {
      return engine.embed(texts, token);
    };
    return embed::EmbeddingJob<TensorkitEmbedEngine>{run};
  };
  co_return co_await embed_with(std::move(texts), prepare);
}

llm::EmbeddingModelPtr embedding_model(TensorkitEmbedModelPtr model) {
  return embed::embedding_adapter<TensorkitEmbedError>(std::move(model), "tensorkit-embed");
}

}  // namespace ploven::local::bert
