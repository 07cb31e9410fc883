// The engine builds of the tensor-engine provider: a GGUF file, or safetensors weights with their
// configuration and merged adapters, each built on the blocking pool.

#include "local/tensorkit_llm/lora.h"
#include "local/tensorkit_llm/provider.h"
#include "local/tensorkit/ggml_log.h"
#include "platform/runtime/runtime.h"
#include "platform/tracing/tracing.h"

namespace ploven::local::tensorkit_llm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEngineTarget = "ploven_llm_tensorkit::provider::engine";
constexpr const char* kSafetensorsTarget = "ploven_llm_tensorkit::safetensors_engine";


std::string device_field(const std::optional<std::string>& device) { return device.value_or("none"); }

TokenizerPtr load_tokenizer_file(const fs::path& path) {
  try {
    return load_tokenizer(path);
  } catch (const std::exception& e) {
    throw TensorkitLlmError::model_load(std::string("failed to load tokenizer: ") + e.what());
  }
}

// The first of `candidates` the repository holds.
rt::Task<fs::path> fetch_gguf(Repository& repository, std::vector<std::string> candidates) {
  // The order of the candidates is the order of preference. A failed fetch of whatever kind moves
  // on to the next name; its reason is dropped, and the final error lists the names alone. The
  // coroutine owns its copy of the names, but `repository` is a reference and must outlive the
  // task.
  for (const std::string& name : candidates) {
    std::optional<fs::path> path;
    try {
      path = co_await repository.fetch(name);
    } catch (const std::exception&) {
      continue;
    }
    PLOVEN_EVENT(tracing::Level::Info, kEngineTarget, "downloaded GGUF model", {"file", name}, {"repo", repository.id()});
    co_return *path;
  }
  std::string tried;
  for (const std::string& name : candidates) tried += (tried.empty() ? "" : ", ") + name;
  throw TensorkitLlmError::model_load("no GGUF file found in repo '" + repository.id() + "'; tried: " + tried);
}

std::shared_ptr<TransformerModel> open_gguf_model(const fs::path& path, std::uint32_t context_length,
                                                  const std::shared_ptr<tensorkit::Backend>& backend) {
  // Optional so that it can be filled in one try and used in the next, which gives a failure while
  // loading the weights a different message from one while opening the file.
  std::optional<weights::GgufFile> file;
  try {
    file = weights::GgufFile::open(path);
  } catch (const weights::WeightsError& e) {
    const std::string text = e.what();
    // Avoids a doubled prefix: a text starting with "cannot open" stays as it is, while "bad
    // header" would become "GGUF parse error: bad header".
    throw TensorkitLlmError::model_load(text.starts_with("cannot open") || text.starts_with("GGUF parse error")
                                            ? text
                                            : "GGUF parse error: " + text);
  }
  try {
    const ::ploven::local::tensorkit::GgmlAssertScope scope;  // an assertion while the weights are read fails the load
    return std::shared_ptr<TransformerModel>(TransformerModel::from_gguf(*file, context_length, backend));
  } catch (const std::exception& e) {
    throw TensorkitLlmError::model_load(std::string("model weight load error: ") + e.what());
  }
}

// "tokenizer.json" from `tokenizer_repo`, which is the model's own repository unless the options name another.
rt::Task<fs::path> fetch_tokenizer_json(Repository& repository, std::string tokenizer_repo,
                                        std::optional<std::string> revision, RepositoryAccess access) {
  // The model's own repository is already open and is used again. Here every std::exception gets
  // the download prefix, whereas the branch below passes a TensorkitLlmError on unchanged.
  if (tokenizer_repo == repository.id()) {
    try {
      co_return co_await repository.fetch("tokenizer.json");
    } catch (const std::exception& e) {
      throw TensorkitLlmError::model_load(std::string("tokenizer.json download failed: ") + e.what());
    }
  }
  try {
    // `other` lives in the coroutine frame, so the repository stays alive while its fetch is
    // suspended.
    auto other = open_repository(tokenizer_repo, revision, access);
    co_return co_await other->fetch("tokenizer.json");
  } catch (const TensorkitLlmError&) {
    throw;
  } catch (const std::exception& e) {
    throw TensorkitLlmError::model_load("tokenizer.json download failed from " + tokenizer_repo + ": " + e.what());
  }
}

// Fetches one file after another in the listed order and stops at the first failure, so the caller
// gets either all the paths or an error. The names are taken by value because they must survive
// each suspension.
rt::Task<std::vector<fs::path>> fetch_safetensors(Repository& repository, std::vector<std::string> names) {
  std::vector<fs::path> paths;
  for (const std::string& name : names) {
    try {
      paths.push_back(co_await repository.fetch(name));
    } catch (const std::exception& e) {
      throw TensorkitLlmError::model_load("safetensors download failed (" + name + "): " + e.what());
    }
  }
  co_return paths;
}

// The model from safetensors weights, with the adapters' deltas merged in.
std::shared_ptr<TransformerModel> build_safetensors_model(const TransformerSpec& spec, ArchTag tag,
                                                          const std::vector<fs::path>& weight_paths,
                                                          const std::vector<LoadedLoraAdapter>& adapters,
                                                          tensorkit::DType dtype, std::uint32_t context_length,
                                                          const std::shared_ptr<tensorkit::Backend>& backend) {
  // Opened before the adapters are merged, since build_lora_deltas takes the same set that
  // from_safetensors loads from afterwards.
  std::optional<weights::SafetensorsSet> files;
  try {
    files = weights::SafetensorsSet::open(weight_paths);
  } catch (const std::exception& e) {
    throw TensorkitLlmError::model_load(std::string("safetensors mmap failed: ") + e.what());
  }
  // Stays empty when there are no adapters, and no Compute is created then. With adapters, the
  // Compute is destroyed at the end of its block, before the model is built on the same backend.
  DeltaTable deltas;
  if (!adapters.empty()) {
    try {
      tensorkit::Compute compute(backend);
      deltas = build_lora_deltas(*files, adapters, compute, dtype);
    } catch (const std::exception& e) {
      throw TensorkitLlmError::model_load(std::string("LoRA merging backend init failed: ") + e.what());
    }
  }
  try {
    const ::ploven::local::tensorkit::GgmlAssertScope scope;
    return std::shared_ptr<TransformerModel>(
        TransformerModel::from_safetensors(spec, *files, deltas, dtype, context_length, backend));
  } catch (const std::exception& e) {
    // The tag only picks the wording of this error; the shape to build comes from `spec`.
    const char* what = tag == ArchTag::Llama   ? "Llama::load failed: "
                       : tag == ArchTag::Qwen2 ? "qwen2::Model::new failed: "
                                               : "mistral::Model::new failed: ";
    throw TensorkitLlmError::model_load(what + std::string(e.what()));
  }
}

// The configuration's end-of-sequence token, else the first known end token the tokenizer holds.
std::optional<std::uint32_t> end_token(std::optional<std::uint32_t> config_eos, const TextTokenizer& tokenizer) {
  // An id from the configuration wins without the tokenizer being asked about it. Otherwise the
  // list order decides: a tokenizer that holds several of these tokens gives the earliest listed.
  // With no match the result is empty.
  if (config_eos) return config_eos;
  std::optional<std::uint32_t> eos;
  for (const char* token : {"</s>", "<|im_end|>", "<|end_of_text|>", "<|endoftext|>", "<|eot_id|>"}) {
    if ((eos = tokenizer.token_to_id(token))) break;
  }
  return eos;
}

}  // namespace

std::shared_ptr<tensorkit::Backend> TensorkitLlmProvider::backend() {
  // Each call makes a new Backend with the provider's thread count. A load calls this once and
  // shares the result among its steps through the shared_ptr.
  return std::make_shared<tensorkit::Backend>(threads_);
}

rt::Task<Engine> TensorkitLlmProvider::load_gguf(Repository& repository, std::vector<AdapterRegistration> adapters) {
  const auto& base = options_.base;
  // Refused before anything is downloaded. Adapters listed in the options' initial_adapters are
  // treated differently: they cause only the warning further down, and the load goes on.
  if (!adapters.empty()) {
    throw TensorkitLlmError::unsupported(
        "tensorkit GGUF + LoRA requires dequantize-merge-requantize; use safetensors format or the omniengine backend");
  }
  parse_device(base.device);
  // The weights, then the tokenizer.
  std::vector<std::string> candidates =
      repository.named_file() ? std::vector<std::string>{*repository.named_file()} : gguf_candidates(base.quantization);
  // A file named by the repository is the sole candidate, with no fallback to the list for the
  // quantization.
  const fs::path weights_path = co_await fetch_gguf(repository, std::move(candidates));
  std::shared_ptr<Repository> tokenizer_repository =
      base.tokenizer_repo ? open_repository(*base.tokenizer_repo, base.revision, access_) : nullptr;
  fs::path tokenizer_path;
  try {
    // Without a tokenizer_repo the pointer is null, and the repository of the weights serves for
    // the tokenizer too.
    tokenizer_path = co_await (tokenizer_repository ? *tokenizer_repository : repository).fetch("tokenizer.json");
  } catch (const std::exception& e) {
    throw TensorkitLlmError::model_load(std::string("tokenizer download failed: ") + e.what());
  }
  TokenizerPtr tokenizer = load_tokenizer_file(tokenizer_path);
  // Clamped before it is narrowed: 4294967296 would be cast to 0, but becomes 4294967295. An unset
  // length means 4096.
  const std::uint32_t context_length = base.context_length ? static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                                 *base.context_length, UINT32_MAX))
                                                           : 4096;
  // The `this->` is needed because the new variable already hides the method of the same name
  // inside its own initialiser.
  auto backend = this->backend();
  // Captures copies, so the job refers to no local of this coroutine. It is named before the
  // co_await, as blocking.h explains for its own job.
  auto job = [path = weights_path, context_length, backend]() { return open_gguf_model(path, context_length, backend); };
  const rt::CancelToken cancel;
  std::shared_ptr<TransformerModel> model = co_await frame_.run(cancel, std::move(job), kLoadFailure);
  PLOVEN_EVENT(tracing::Level::Info, kEngineTarget, "tensorkit LLM engine loaded", {"repo", repository.id()},
               {"context_length", static_cast<std::uint64_t>(context_length)}, {"device", device_field(base.device)});
  if (!base.initial_adapters.empty()) {
    PLOVEN_EVENT(tracing::Level::Warn, kEngineTarget,
                 "initial_adapters configured but tensorkit backend's quantized_llama engine has no per-Linear hook; "
                 "adapters will fail to mount until a per-architecture wrapper is implemented",
                 {"count", static_cast<std::uint64_t>(base.initial_adapters.size())});
  }
  // The end-of-sequence id, dtype, architecture and llama configuration are not set on this path
  // and keep the values Engine starts with.
  Engine engine;
  engine.kind = WeightFormat::Gguf;
  engine.model = std::move(model);
  engine.tokenizer = std::move(tokenizer);
  engine.device = base.device;
  engine.context_length = context_length;
  co_return engine;
}

rt::Task<Engine> TensorkitLlmProvider::load_safetensors(Repository& repository, std::vector<AdapterRegistration> registered) {
  const auto& base = options_.base;
  parse_device(base.device);
  std::vector<LoadedLoraAdapter> adapters;
  // Adapters are read before the repository is asked for anything, so one that cannot be loaded
  // ends the load before any download.
  for (const AdapterRegistration& registration : registered) {
    adapters.push_back(load_peft_adapter(registration.path, registration.name, registration.scale));
  }
  const WeightListing listing = co_await list_repo_weights(repository);
  if (listing.safetensors.empty()) {
    throw TensorkitLlmError::model_load("no safetensors weights found in repo '" + repository.id() + "'");
  }
  fs::path config_path;
  try {
    config_path = co_await repository.fetch("config.json");
  } catch (const std::exception& e) {
    throw TensorkitLlmError::model_load(std::string("config.json download failed: ") + e.what());
  }
  std::string tokenizer_repo = base.tokenizer_repo.value_or(repository.id());
  const fs::path tokenizer_path =
      co_await fetch_tokenizer_json(repository, std::move(tokenizer_repo), base.revision, access_);
  // The weights are fetched after config.json and tokenizer.json, so a repository that lacks
  // either of those fails first.
  std::vector<fs::path> weight_paths = co_await fetch_safetensors(repository, listing.safetensors);
  TokenizerPtr tokenizer = load_tokenizer_file(tokenizer_path);
  const ArchConfig config = read_arch_config(config_path);
  const std::uint64_t max_positions = config.max_position_embeddings();
  const tensorkit::DType dtype = choose_dtype(base.quantization);
  // Reads config.json a second time, on its own. An unusable value does not fail the load but
  // leaves the choice to end_token.
  const std::optional<std::uint32_t> config_eos = read_eos_token_id(config_path);
  // Without an option, the smaller of the model's maximum and 4096 is used: 131072 gives 4096, and
  // 2048 gives 2048. A length from the options is limited by UINT32_MAX alone, not by
  // max_positions.
  const std::uint32_t context_length = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(base.context_length.value_or(std::min<std::uint64_t>(max_positions, 4096)), UINT32_MAX));
  // Taken now because `adapters` is moved into the job below, while the log event still needs the
  // count.
  const std::size_t adapter_count = adapters.size();
  auto backend = this->backend();
  // config.spec() runs here, while the captures are made, so an unsupported activation throws in
  // this coroutine before the job starts.
  auto job = [spec = config.spec(), tag = config.tag(), weight_paths = std::move(weight_paths),
              adapters = std::move(adapters), dtype, context_length, backend]() {
    return build_safetensors_model(spec, tag, weight_paths, adapters, dtype, context_length, backend);
  };
  const rt::CancelToken cancel;
  std::shared_ptr<TransformerModel> model = co_await frame_.run(cancel, std::move(job), kLoadFailure);
  PLOVEN_EVENT(tracing::Level::Info, kSafetensorsTarget, "tensorkit safetensors LLM engine loaded", {"repo", repository.id()},
               {"context_length", static_cast<std::uint64_t>(context_length)}, {"device", device_field(base.device)},
               {"dtype", std::string(tensorkit::dtype_name(dtype))}, {"adapters", static_cast<std::uint64_t>(adapter_count)},
               {"arch", std::string(arch_name(config.tag()))});
  Engine engine;
  engine.kind = WeightFormat::Safetensors;
  engine.model = std::move(model);
  engine.device = base.device;
  engine.dtype = dtype;
  engine.arch = config.tag();
  // get_if gives null for qwen2 and mistral, so llama_config is filled for a llama model only.
  if (const auto* llama = std::get_if<LlamaModelConfig>(&config.get())) engine.llama_config = *llama;
  // Must come before the next line, which moves the tokenizer away.
  engine.eos_token_id = end_token(config_eos, *tokenizer);
  engine.tokenizer = std::move(tokenizer);
  engine.context_length = context_length;
  co_return engine;
}

}  // namespace ploven::local::tensorkit_llm
