#pragma once
// The quantized base matrix of a QLoRA projection: rows quantized with GGML's block formats (Q4_0, Q4_K,
// Q5_0, Q8_0), its products with float rows taken by GGML's CPU dot kernels on the quantized blocks
// themselves, and rows read back as floats a few at a time for the gradient. No torch types.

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

/// The matrix as row-major floats (whole; the products below never need it).
std::vector<float> dequantize_rows(const QuantizedMatrix& matrix);

/// Rows [begin, end) of the matrix as row-major floats into `out` ((end - begin) × cols values).
void dequantize_row_range(const QuantizedMatrix& matrix, std::uint64_t begin, std::uint64_t end, float* out);

/// Float rows quantized to the block format the matrix's dot kernel pairs with (Q8_0 for Q4_0, Q5_0 and
/// Q8_0; Q8_K for Q4_K), ready for `dot_rows`.
struct ActivationRows {
  std::uint64_t count = 0;
  std::size_t row_bytes = 0;
  std::vector<std::byte> data;
};

/// An empty buffer sized for `count` rows of `matrix.cols` values; rows are filled by `quantize_activation`.
ActivationRows activation_rows(const QuantizedMatrix& matrix, std::uint64_t count);
/// Quantizes one row of `matrix.cols` floats into row `index` of `rows`.
void quantize_activation(const QuantizedMatrix& matrix, const float* row, ActivationRows& rows, std::uint64_t index);

/// y[i][j] = x_i · w_j for every activation row i and every matrix row j in [begin, end): `y` is the
/// row-major (rows.count × matrix.rows) output, of which only those columns are written.
void dot_rows(const QuantizedMatrix& matrix, const ActivationRows& rows, std::uint64_t begin, std::uint64_t end, float* y);

}  // namespace ploven::training::lib
