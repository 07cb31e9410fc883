#pragma once
// The retrieval index of a voice (`index.bin`): an HNSW graph over unit-length feature vectors of the
// target speaker, with one stored feature vector per point. A query pulls each content frame towards
// the mean of its nearest points' stored vectors. Immutable once loaded; queries may overlap.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "audio/error.h"

namespace ploven::audio::vc {

class RetrievalIndex {
 public:
  static constexpr std::uint32_t kEmptySlot = 0xffffffffu;
  static constexpr std::size_t kZeroLayerWidth = 64;
  static constexpr std::size_t kUpperLayerWidth = 32;

  std::uint64_t search_breadth = 0;
  std::vector<std::vector<float>> points;
  std::vector<std::uint32_t> zero_layer;                // nodes of 64 ids, flattened
  std::vector<std::vector<std::uint32_t>> upper_layers;  // per layer, nodes of 32 ids, flattened
  std::vector<std::vector<float>> values;
  std::uint64_t hidden_dim = 0;

  /// Throws AudioError: RetrievalIo when the file cannot be opened, RetrievalDecode for everything else.
  static RetrievalIndex load(const std::filesystem::path& path);

  /// The nearest points of `key`, nearest first (ties by point id), at most `search_breadth`.
  std::vector<std::pair<float, std::uint32_t>> search(const std::vector<float>& key) const;

  /// Blends `features`, (1, frames, dim) as `shape`, row-major; returns the blended buffer of the same
  /// shape. Throws AudioError (RetrievalEmpty, RetrievalBuild).
  std::vector<float> query(const std::vector<std::int64_t>& shape, const std::vector<float>& features, std::size_t k,
                           float ratio) const;
};

/// The cosine distance of the graph: max(0, 1 - dot) over the shorter length; NaN reads 0.
float retrieval_distance(const std::vector<float>& q, const std::vector<float>& p);

}  // namespace ploven::audio::vc
