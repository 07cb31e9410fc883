/*
 * Packs float matrices into GGML blocks and multiplies activation rows with them without expanding
 * the matrix. For a product the caller sizes a buffer with activation_rows, fills each row through
 * quantize_activation and then calls dot_rows; dequantize_row_range reads weight rows back as
 * floats. Rows lie back to back at a fixed byte size, so a range is found by its offset.
 */
#include "training/library/qlora_ggml.h"

#include <ggml-cpu.h>
#include <ggml.h>

#include <mutex>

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

const ggml_type_traits_cpu& cpu_traits(ggml_type type) {
  // The CPU kernels read GGML's half-precision tables, which ggml_cpu_init fills once.
  static std::once_flag once;
  std::call_once(once, [] { ggml_cpu_init(); });
  return *ggml_get_type_traits_cpu(type);
}

}  // namespace

QuantizedMatrix quantize_rows(QuantKind kind, std::span<const float> values, std::uint64_t rows, std::uint64_t cols) {
  const ggml_type type = ggml_type_of(kind);
  const auto block = static_cast<std::uint64_t>(ggml_blck_size(type));
  // A block cannot span two rows: 64 columns fit Q8_0's blocks of 32 but not Q4_K's of 256.
  if (cols == 0 || cols % block != 0) {
    throw Error("quantization to " + std::string(ggml_type_name(type)) + " needs rows of a multiple of " +
                std::to_string(block) + " elements, got " + std::to_string(cols));
  }
  // GGML gets a bare pointer below, so the element count has to be checked here.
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
  // Rows hold whole blocks with no gap between them, so one call can decode the matrix as a single
  // run.
  ggml_get_type_traits(type)->to_float(matrix.data.data(), out.data(), static_cast<std::int64_t>(out.size()));
  return out;
}

void dequantize_row_range(const QuantizedMatrix& matrix, std::uint64_t begin, std::uint64_t end, float* out) {
  const ggml_type type = ggml_type_of(matrix.kind);
  const std::size_t row_bytes = ggml_row_size(type, static_cast<std::int64_t>(matrix.cols));
  // With Q8_0 and 64 columns a row takes 68 bytes, so row 3 starts at byte 204.
  ggml_get_type_traits(type)->to_float(matrix.data.data() + begin * row_bytes, out,
                                       static_cast<std::int64_t>((end - begin) * matrix.cols));
}

ActivationRows activation_rows(const QuantizedMatrix& matrix, std::uint64_t count) {
  const ggml_type dot_type = cpu_traits(ggml_type_of(matrix.kind)).vec_dot_type;
  // The row size follows the partner type, not the matrix's own format.
  ActivationRows rows{count, ggml_row_size(dot_type, static_cast<std::int64_t>(matrix.cols)), {}};
  rows.data.resize(rows.row_bytes * count);
  return rows;
}

void quantize_activation(const QuantizedMatrix& matrix, const float* row, ActivationRows& rows, std::uint64_t index) {
  const ggml_type dot_type = cpu_traits(ggml_type_of(matrix.kind)).vec_dot_type;
  cpu_traits(dot_type).from_float(row, rows.data.data() + index * rows.row_bytes, static_cast<std::int64_t>(matrix.cols));
}

void dot_rows(const QuantizedMatrix& matrix, const ActivationRows& rows, std::uint64_t begin, std::uint64_t end, float* y) {
  const ggml_type type = ggml_type_of(matrix.kind);
  const auto& traits = cpu_traits(type);
  const std::size_t w_bytes = ggml_row_size(type, static_cast<std::int64_t>(matrix.cols));
  const int n = static_cast<int>(matrix.cols);
  for (std::uint64_t j = begin; j < end; ++j) {
    const std::byte* w = matrix.data.data() + j * w_bytes;
    for (std::uint64_t i = 0; i < rows.count; ++i) {
      // Writes one float per call. With 40 matrix rows, activation 2 and weight row 3 land in
      // y[83], so calls over separate row ranges write separate cells.
      traits.vec_dot(n, y + i * matrix.rows + j, 0, w, 0, rows.data.data() + i * rows.row_bytes, 0, 1);
    }
  }
}

}  // namespace ploven::training::lib
