#include "manager/hub_probe.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/error/error.h"
#include "platform/codec/json_reader.h"
#include "platform/codec/text.h"

namespace ploven::manager {

namespace {

constexpr std::uint64_t kMax = UINT64_MAX;
constexpr std::uint64_t kMib = 1024 * 1024;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

HubSibling read_sibling(codec::JsonReader& reader) {
  static constexpr std::string_view kExpected = "struct HubSibling";
  static constexpr std::array<std::string_view, 2> kNames{"rfilename", "size"};
  HubSibling sibling;
  auto read_size = [&] {
    if (!reader.read_null_if_present()) sibling.size = reader.read_unsigned("u64");
  };
  if (reader.begin_record(kExpected) == codec::JsonReader::Shape::Array) {
    if (!reader.next_element()) reader.fail_too_short(0, "struct HubSibling with 2 elements");
    sibling.rfilename = reader.read_string();
    if (!reader.next_element()) reader.fail_too_short(1, "struct HubSibling with 2 elements");
    read_size();
    reader.end_record_array(2);
    return sibling;
  }
  bool has_name = false;
  bool has_size = false;
  int index = -1;
  while (reader.next_field(kNames, index)) {
    if (index == 0) {
      if (has_name) reader.fail_duplicate("rfilename");
      has_name = true;
      sibling.rfilename = reader.read_string();
    } else if (index == 1) {
      if (has_size) reader.fail_duplicate("size");
      has_size = true;
      read_size();
    } else {
      reader.skip_value();
    }
  }
  reader.end_record_object();
  if (!has_name) reader.fail_missing("rfilename");
  return sibling;
}

/// The extension of the last path component: the text after its last dot; none for a component whose
/// only dot leads it, for an empty component and for "..".
std::string extension_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return codec::ascii_lower(name.substr(dot + 1));
}

std::optional<std::uint64_t> size_of_weight(const RepoFiles& files, const std::string& name) {
  for (const auto& [path, size] : files.weight_files) {
    if (path == name) return size;
  }
  return std::nullopt;
}

}  // namespace

std::string_view backend_key(BackendHint backend) noexcept {
  switch (backend) {
    case BackendHint::Omniengine: return "omniengine";
    case BackendHint::Tensorkit: return "tensorkit";
    case BackendHint::Llamacpp: break;
  }
  return "llamacpp";
}

std::vector<HubSibling> parse_model_info(std::string_view body) {
  codec::JsonReader reader(body);
  std::vector<HubSibling> siblings;
  bool seen = false;
  reader.begin_object("struct HubModelInfo");
  std::string key;
  while (reader.next_key(key)) {
    if (key != "siblings") {
      reader.skip_value();
      continue;
    }
    if (seen) reader.fail_duplicate("siblings");
    seen = true;
    reader.begin_array();
    while (reader.next_element()) siblings.push_back(read_sibling(reader));
    reader.end_array();
  }
  reader.end_object();
  reader.finish();
  return siblings;
}

RepoFiles classify_repo_files(const std::vector<HubSibling>& siblings) {
  RepoFiles files;
  for (const HubSibling& sibling : siblings) {
    const std::string lowered = codec::ascii_lower(sibling.rfilename);
    if (lowered == "config.json") files.has_config_json = true;
    if (lowered == "adapter_config.json") files.has_adapter_config = true;
    const std::string extension = extension_of(sibling.rfilename);
    if (extension == "gguf") {
      files.gguf_files.push_back(sibling.rfilename);
    } else if (extension == "safetensors") {
      files.safetensors_files.push_back(sibling.rfilename);
    } else {
      continue;
    }
    files.weight_files.emplace_back(sibling.rfilename, sibling.size);
    if (sibling.size) {
      files.total_weight_bytes = saturating_add(files.total_weight_bytes, *sibling.size);
      files.sizes_known = true;
    }
  }
  return files;
}

std::uint64_t round_up_to_mib(std::uint64_t bytes) noexcept {
  const std::uint64_t mibs = bytes / kMib + (bytes % kMib != 0 ? 1 : 0);
  return mibs >= (std::uint64_t{1} << 44) ? kMax : mibs * kMib;
}

std::optional<std::uint64_t> estimate_weight_bytes(BackendHint backend, const RepoFiles& files,
                                                   const std::optional<std::string>& gguf_file) {
  std::vector<std::string> targets;
  if (backend == BackendHint::Llamacpp) {
    if (gguf_file) {
      targets.push_back(*gguf_file);
    } else if (!files.gguf_files.empty()) {
      targets.push_back(files.gguf_files.front());
    }
  } else if (!files.safetensors_files.empty()) {
    targets = files.safetensors_files;
  } else if (!files.gguf_files.empty()) {
    targets.push_back(files.gguf_files.front());
  }
  std::optional<std::uint64_t> sum;
  for (const std::string& name : targets) {
    if (std::optional<std::uint64_t> size = size_of_weight(files, name)) sum = saturating_add(sum.value_or(0), *size);
  }
  if (!sum) return std::nullopt;
  return round_up_to_mib(*sum);
}

BackendHint choose_backend(const std::optional<BackendHint>& hint, const std::optional<std::string>& gguf_file,
                           const RepoFiles& files) {
  if (hint) return *hint;
  if (gguf_file) return BackendHint::Llamacpp;
  const bool gguf = !files.gguf_files.empty();
  const bool safetensors = !files.safetensors_files.empty();
  if (safetensors) return BackendHint::Omniengine;
  if (gguf) return BackendHint::Llamacpp;
  if (files.has_adapter_config) {
    throw ServiceError::validation(
        "repo contains only PEFT adapter files (adapter_config.json) and no base weights; mount it on a registered "
        "base model via ModelManager::load_adapter instead of load_from_hf");
  }
  throw ServiceError::validation(
      std::string("repo contains no recognisable model weights (no *.gguf, no *.safetensors); config.json present: ") +
      (files.has_config_json ? "true" : "false") +
      ", adapter_config.json present: " + (files.has_adapter_config ? "true" : "false"));
}

std::uint64_t check_adapter_dir(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  for (const char* name : {"adapter_model.safetensors", "adapter_config.json", "tokenizer.json"}) {
    const std::filesystem::path path = dir / name;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {  // follows symbolic links
      const int code = errno;
      if (std::string_view(name) == "tokenizer.json") continue;
      throw ServiceError::validation(std::string("adapter directory missing required file '") + name + "' at " +
                                         codec::utf8_lossy(path.native()) + ": " +
                                         std::generic_category().message(code));
    }
    total = saturating_add(total, static_cast<std::uint64_t>(info.st_size));
  }
  return total;
}

}  // namespace ploven::manager
