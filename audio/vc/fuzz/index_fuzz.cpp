// Fuzzes the retrieval index reader: any input either fails with AudioError or loads, and a loaded
// index answers a two-frame query (of its own width, when that is small) without reading outside its
// lists.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/vc/fuzz/memfd.h"
#include "audio/vc/index.h"

using namespace ploven::audio::vc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const RetrievalIndex index = RetrievalIndex::load(fuzz::as_file(data, size));
    const std::uint64_t dim = index.hidden_dim;
    if (dim == 0 || dim > 1024) return 0;
    std::vector<float> features(2 * dim);
    for (std::size_t i = 0; i < features.size(); ++i) features[i] = static_cast<float>(i % 7) - 3.0f;
    const std::vector<float> out =
        index.query({1, 2, static_cast<std::int64_t>(dim)}, features, 8, 0.75f);
    if (out.size() != features.size()) __builtin_trap();
  } catch (const ploven::audio::AudioError&) {
  }
  return 0;
}
