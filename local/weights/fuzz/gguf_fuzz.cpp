// Fuzzes the checks of GGUF model metadata: the input chooses an architecture, which of the keys the
// checks read are present (as a scalar of either signedness, a per-layer array, or a float) with which
// values, and the types of a few norm vectors and weights. The file written from that is opened and
// checked under the rules of both engines: every outcome is a pass or a WeightsError, never a crash, and
// a file that passes for the tensor engine also passes for llama.cpp (its rules are the looser).

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "local/weights/gguf_check.h"

namespace {

namespace w = ploven::local::weights;

// The input read front to back; zeros once it runs out.
struct Bytes {
  const std::uint8_t* at;
  std::size_t left;
  std::uint8_t byte() {
    if (left == 0) return 0;
    --left;
    return *at++;
  }
  std::uint32_t word() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return v;
  }
};

// A small integer most of the time (the values the checks compare), any 32 bits otherwise.
std::uint32_t count(Bytes& in) {
  const std::uint8_t pick = in.byte();
  return pick < 224 ? pick % 20 : in.word();
}

constexpr const char* kArchitectures[] = {"qwen2", "llama", "mistral", "gemma", "other"};
constexpr const char* kCounts[] = {"block_count", "embedding_length", "attention.head_count", "attention.head_count_kv",
                                   "attention.key_length", "attention.value_length", "rope.dimension_count",
                                   "expert_count", "expert_used_count", "expert_group_count", "expert_group_used_count"};
constexpr const char* kFloats[] = {"attention.layer_norm_rms_epsilon", "attention.layer_norm_epsilon", "rope.freq_base",
                                   "rope.scaling.factor"};
constexpr const char* kTensors[] = {"output_norm.weight", "blk.0.attn_norm.weight", "blk.0.attn_q.weight",
                                    "token_embd.weight"};
constexpr ggml_type kTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_I32, GGML_TYPE_Q8_0, GGML_TYPE_I8};

std::string write_model(Bytes& in, const std::string& path) {
  gguf_context* gguf = gguf_init_empty();
  const std::string arch = kArchitectures[in.byte() % 5];
  gguf_set_val_str(gguf, "general.architecture", arch.c_str());
  for (const char* key : kCounts) {
    const std::string name = arch + "." + key;
    switch (in.byte() % 4) {
      case 0: break;
      case 1: gguf_set_val_u32(gguf, name.c_str(), count(in)); break;
      case 2: gguf_set_val_i32(gguf, name.c_str(), static_cast<std::int32_t>(count(in)) - 4); break;
      default: {
        std::vector<std::int32_t> values(in.byte() % 6);
        for (std::int32_t& v : values) v = static_cast<std::int32_t>(count(in));
        gguf_set_arr_data(gguf, name.c_str(), GGUF_TYPE_INT32, values.data(), values.size());
      }
    }
  }
  for (const char* key : kFloats) {
    if (in.byte() % 2 == 0) continue;
    const std::uint32_t bits = in.word();
    float value;
    std::memcpy(&value, &bits, sizeof value);
    gguf_set_val_f32(gguf, (arch + "." + key).c_str(), value);
  }
  ggml_init_params params{16 * ggml_tensor_overhead() + 64 * 1024, nullptr, false};
  ggml_context* tensors = ggml_init(params);
  for (const char* name : kTensors) {
    if (in.byte() % 2 == 0) continue;
    const ggml_type type = kTypes[in.byte() % 6];
    const std::int64_t rows = 1 + in.byte() % 3;
    ggml_tensor* t = rows == 1 ? ggml_new_tensor_1d(tensors, type, 32) : ggml_new_tensor_2d(tensors, type, 32, rows);
    std::memset(t->data, 0, ggml_nbytes(t));
    ggml_set_name(t, name);
    gguf_add_tensor(gguf, t);
  }
  gguf_write_to_file(gguf, path.c_str(), false);
  gguf_free(gguf);
  ggml_free(tensors);
  return arch;
}

bool passes(const w::GgufFile& file, const w::GgufModelRules& rules) {
  try {
    w::check_gguf_model(file, rules);
    return true;
  } catch (const w::WeightsError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One file per process, removed at exit (a plain buffer: it outlives every destructor).
  static char path[4096];
  if (path[0] == '\0') {
    const char* dir = std::getenv("TMPDIR");
    std::snprintf(path, sizeof path, "%s/gguf_fuzz.%d.gguf", dir != nullptr ? dir : "/tmp", static_cast<int>(::getpid()));
    std::atexit([] { std::remove(path); });
  }
  Bytes in{data, size};
  write_model(in, path);
  try {
    const w::GgufFile file = w::GgufFile::open(path);
    const bool tensor_engine = passes(file, {1024, false, true, true});
    const bool llama = passes(file, {512, true, false, false});
    // Every layer count the tensor engine takes above 512 is one llama.cpp refuses; otherwise its rules
    // are the looser.
    const auto layers = file.get_int(file.get_string("general.architecture").value_or("") + ".block_count");
    if (tensor_engine && !llama && !(layers && *layers > 512)) __builtin_trap();
  } catch (const w::WeightsError&) {
  }
  return 0;
}
