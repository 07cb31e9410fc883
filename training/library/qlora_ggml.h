#pragma once
// The quantized base matrix of a QLoRA projection: rows quantized with GGML's block formats (Q4_0, Q4_K,
// Q5_0, Q8_0) and read back as floats for the product. No torch types.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ploven::training::lib {

enum class QuantKind : std::uint8_t { Q4_0, Q4_K, Q5_0, Q8_0 };

/// A rows × cols matrix in one GGML block format (rows of cols elements, each row its own blocks).
struct QuantizedMatrix {
  QuantKind kind = QuantKind::Q8_0;
  std::uint64_t rows = 0, cols = 0;
  std::vector<std::byte> data;
};

/// Quantizes the row-major `values` (rows × cols). Throws ploven::Error when cols is not a multiple of
/// the format's block size.
QuantizedMatrix quantize_rows(QuantKind kind, std::span<const float> values, std::uint64_t rows, std::uint64_t cols);

/// The matrix as row-major floats.
std::vector<float> dequantize_rows(const QuantizedMatrix& matrix);

}  // namespace ploven::training::lib
