/*
 * Turns a PEFT adapter directory into pairs of low-rank matrices and then into deltas for the base
 * weights. load_peft_adapter reads the configuration first, because r and lora_alpha fix the
 * scale, then sorts the tensors into an A map and a B map and pairs them by module name.
 * build_lora_deltas later multiplies the pairs whose base tensor exists and sums the products
 * under that tensor's name. Nothing is kept between calls. Loading turns file and tensor errors
 * into TensorkitLlmError, while delta building lets tensorkit::TensorError through.
 */
#include "local/tensorkit_llm/lora.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/codec/record.h"
#include "platform/tracing/tracing.h"
#include "platform/core/file_read.h"

namespace ploven::local::tensorkit_llm {

namespace codec = ploven::codec;

// The std::type_identity argument carries no data and only selects the overload for this record
// type. The static is built on the first call and lives on, so a reference to it can be returned.
inline const auto& record_spec(std::type_identity<LoraAdapterConfig>) {
  using R = LoraAdapterConfig;
  static const auto spec = codec::record<R>("struct LoraAdapterConfig", codec::field("r", &R::r),
                                            codec::field("lora_alpha", &R::lora_alpha),
                                            codec::field("target_modules", &R::target_modules),
                                            codec::field("base_model_name_or_path", &R::base_model_name_or_path));
  return spec;
}

namespace {

constexpr std::string_view kPrefix = "base_model.model.";
// Both suffixes are 14 characters long, and read_lora_halves relies on that: it cuts
// kSuffixA.size() characters off either kind of key.
constexpr std::string_view kSuffixA = ".lora_A.weight";
constexpr std::string_view kSuffixB = ".lora_B.weight";
constexpr const char* kTarget = "ploven_llm_tensorkit::lora_backend";

tensorkit::Tensor to_tensor(const weights::TensorView& view) {
  // The last arm throws instead of giving a value, so an unsupported type never reaches
  // from_bytes. read_lora_halves catches the TensorError and adds the file's path.
  const tensorkit::DType dtype = view.dtype == weights::DType::F32   ? tensorkit::DType::F32
                                 : view.dtype == weights::DType::F16 ? tensorkit::DType::F16
                                 : view.dtype == weights::DType::BF16
                                     ? tensorkit::DType::BF16
                                     : throw tensorkit::TensorError("unsupported dtype " + std::string(weights::dtype_name(view.dtype)) +
                                                                    " for " + view.name);
  return tensorkit::Tensor::from_bytes(dtype, view.bytes, std::vector<std::int64_t>(view.shape.begin(), view.shape.end()));
}

}  // namespace

LoraAdapterConfig read_adapter_config(const std::filesystem::path& dir) {
  const auto path = dir / "adapter_config.json";
  std::string text;
  // Reading and parsing have separate handlers, so the message tells an unreadable file from
  // malformed JSON.
  try {
    text = files::read_regular_file(path);
  } catch (const files::FileReadError& e) {
    throw TensorkitLlmError::invalid_options("adapter_config.json read failed at " + path.string() + ": " + e.reason());
  }
  try {
    return codec::read_json_text<LoraAdapterConfig>(text);
  } catch (const codec::JsonError& e) {
    throw TensorkitLlmError::invalid_options("adapter_config.json parse failed at " + path.string() + ": " + e.what());
  }
}

namespace {

using ModuleTensors = std::map<std::string, tensorkit::Tensor>;

// The adapter file's A and B matrices by module name (the PEFT prefix and the .lora_A.weight /
// .lora_B.weight suffix taken off).
void read_lora_halves(const std::filesystem::path& path, ModuleTensors& a_map, ModuleTensors& b_map) {
  try {
    const weights::SafetensorsFile file = weights::SafetensorsFile::open(path);
    for (const weights::TensorView& view : file.tensors()) {
      std::string_view key = view.name;
      // Marks keys that must end in one of the two suffixes. "q_proj.lora_A.default.weight"
      // contains ".lora_A." but has neither ending, so it is refused below, while a key without
      // either marker is skipped.
      const bool lora_like = key.find(".lora_A.") != std::string_view::npos || key.find(".lora_B.") != std::string_view::npos;
      if (key.size() > 16 && key.substr(0, kPrefix.size()) == kPrefix) key.remove_prefix(kPrefix.size());
      ModuleTensors* target = nullptr;
      if (key.size() >= kSuffixA.size() && key.substr(key.size() - kSuffixA.size()) == kSuffixA) {
        target = &a_map;
      } else if (key.size() >= kSuffixB.size() && key.substr(key.size() - kSuffixB.size()) == kSuffixB) {
        target = &b_map;
      } else if (lora_like) {
        throw TensorkitLlmError::model_load("unexpected PEFT key shape (no .weight terminator): " + view.name);
      } else {
        continue;
      }
      // For example, "base_model.model.model.layers.0.mlp.up_proj.lora_B.weight" has lost its
      // prefix by now and becomes "model.layers.0.mlp.up_proj", the same name its A half gets.
      const std::string module(key.substr(0, key.size() - kSuffixA.size()));
      // If two keys reduce to one module, say one with the prefix and one without, the later
      // tensor replaces the earlier.
      target->insert_or_assign(module, to_tensor(view));
    }
  } catch (const weights::WeightsError& e) {
    throw TensorkitLlmError::model_load("safetensors load failed at " + path.string() + ": " + e.what());
  } catch (const tensorkit::TensorError& e) {
    throw TensorkitLlmError::model_load("safetensors load failed at " + path.string() + ": " + e.what());
  }
}

LoraModule lora_module(const std::string& module, const tensorkit::Tensor& a, const tensorkit::Tensor& b, float scale) {
  LoraModule entry;
  // Both halves become F32 whatever type the file held. Each cast has its own handler so that the
  // message names the half that failed.
  try {
    entry.a = a.to_dtype(tensorkit::DType::F32);
  } catch (const tensorkit::TensorError& e) {
    throw TensorkitLlmError::model_load("`LoRA` A weight dtype cast failed for " + module + ": " + e.what());
  }
  try {
    entry.b = b.to_dtype(tensorkit::DType::F32);
  } catch (const tensorkit::TensorError& e) {
    throw TensorkitLlmError::model_load("`LoRA` B weight dtype cast failed for " + module + ": " + e.what());
  }
  entry.scale = scale;
  return entry;
}

}  // namespace

LoadedLoraAdapter load_peft_adapter(const std::filesystem::path& dir, const std::string& name, float scale) {
  const LoraAdapterConfig config = read_adapter_config(dir);
  // Must precede the division by r below.
  if (config.r == 0) throw TensorkitLlmError::invalid_options("adapter_config.json: r must be > 0");
  const auto path = dir / "adapter_model.safetensors";
  std::error_code error;
  (void)std::filesystem::status(path, error);
  // The error_code overloads do not throw on a filesystem error, so a path that cannot be examined
  // ends in the same InvalidOptions error as an absent file.
  if (error || !std::filesystem::exists(path, error)) {
    throw TensorkitLlmError::invalid_options("adapter_model.safetensors not found at " + path.string());
  }
  ModuleTensors a_map, b_map;
  read_lora_halves(path, a_map, b_map);
  LoadedLoraAdapter out{name, dir, {}, scale};
  // With lora_alpha 16, r 8 and scale 0.5 this is 16 / 8 * 0.5 = 1.0. It goes into each module,
  // while the adapter itself keeps the plain scale.
  const float effective = config.lora_alpha / static_cast<float>(config.r) * scale;
  for (auto& [module, a] : a_map) {
    const auto b = b_map.find(module);
    if (b == b_map.end()) {
      throw TensorkitLlmError::model_load("PEFT adapter has lora_A but no matching lora_B for module '" + module + "'");
    }
    out.modules.emplace(module, lora_module(module, a, b->second, effective));
    // Erased only after its tensor has been used. What remains in b_map after the loop is exactly
    // the B halves without an A half.
    b_map.erase(b);
  }
  if (!b_map.empty()) {
    std::string list = "[";
    for (const auto& [module, b] : b_map) list += (list.size() > 1 ? ", \"" : "\"") + module + "\"";
    throw TensorkitLlmError::model_load("PEFT adapter has lora_B but no matching lora_A for modules: " + list + "]");
  }
  return out;
}

DeltaTable build_lora_deltas(const weights::SafetensorsSet& base, const std::vector<LoadedLoraAdapter>& adapters,
                             tensorkit::Compute& compute, tensorkit::DType dtype) {
  DeltaTable table;
  for (const LoadedLoraAdapter& adapter : adapters) {
    for (const auto& [module, lora] : adapter.modules) {
      // A module path without a known root gets "model." in front: "layers.0.mlp.up_proj" becomes
      // "model.layers.0.mlp.up_proj.weight", while "lm_head" becomes "lm_head.weight".
      const bool rooted = module.starts_with("model.") || module.starts_with("lm_head") || module.starts_with("embed_tokens");
      const std::string tensor = (rooted ? module : "model." + module) + ".weight";
      if (!base.contains(tensor)) {
        PLOVEN_EVENT(tracing::Level::Debug, kTarget, "skipping LoRA delta: base tensor not present",
                     {"adapter", adapter.name}, {"module", module}, {"tensor", tensor});
        continue;
      }
      // B comes first: (out × r) times (r × in) gives out × in, the shape of the adapted weight.
      // The cast to dtype comes before any summing.
      tensorkit::Tensor delta = tensorkit::low_rank_product(compute, lora.b, lora.a, lora.scale).to_dtype(dtype);
      // A second adapter on the same tensor adds to the first one's delta instead of replacing it.
      if (auto it = table.find(tensor); it != table.end()) {
        it->second = it->second.add(delta);
      } else {
        table.emplace(tensor, std::move(delta));
      }
    }
  }
  return table;
}

}  // namespace ploven::local::tensorkit_llm
