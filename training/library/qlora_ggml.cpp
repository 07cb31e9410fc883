#include "training/library/qlora_ggml.h"

#include <ggml.h>

#include <string>

#include "platform/core/error.h"

namespace ploven::training::lib {

namespace {

ggml_type ggml_type_of(QuantKind kind) {
  switch (kind) {
    case QuantKind::Q4_0: return GGML_TYPE_Q4_0;
    case QuantKind::Q4_K: return GGML_TYPE_Q4_K;
    case QuantKind::Q5_0: return GGML_TYPE_Q5_0;
    case QuantKind::Q8_0: return GGML_TYPE_Q8_0;
  }
  return GGML_TYPE_Q8_0;
}

}  // namespace

QuantizedMatrix quantize_rows(QuantKind kind, std::span<const float> values, std::uint64_t rows, std::uint64_t cols) {
  const ggml_type type = ggml_type_of(kind);
  const auto block = static_cast<std::uint64_t>(ggml_blck_size(type));
  if (cols == 0 || cols % block != 0) {
    throw Error("quantization to " + std::string(ggml_type_name(type)) + " needs rows of a multiple of " +
                std::to_string(block) + " elements, got " + std::to_string(cols));
  }
  if (values.size() != rows * cols) throw Error("quantization input holds " + std::to_string(values.size()) + " values");
  QuantizedMatrix out{kind, rows, cols, {}};
  out.data.resize(ggml_row_size(type, static_cast<std::int64_t>(cols)) * rows);
  ggml_quantize_chunk(type, values.data(), out.data.data(), 0, static_cast<std::int64_t>(rows),
                      static_cast<std::int64_t>(cols), nullptr);
  return out;
}

std::vector<float> dequantize_rows(const QuantizedMatrix& matrix) {
  const ggml_type type = ggml_type_of(matrix.kind);
  std::vector<float> out(matrix.rows * matrix.cols);
  ggml_get_type_traits(type)->to_float(matrix.data.data(), out.data(), static_cast<std::int64_t>(out.size()));
  return out;
}

}  // namespace ploven::training::lib
