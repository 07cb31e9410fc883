/*
 * Reads a graph file into memory and uses it to pull feature frames towards the stored vectors of
 * their nearest points. load fills points, layers and values through Reader, in exactly the order
 * the file holds them. query scales a frame to unit length, passes it to search and averages the
 * values behind the returned ids. search ranks points by retrieval_distance, narrowing down
 * through the upper layers before it widens in the zero layer. A point id ties the parts together,
 * since it indexes points, values and a layer's node blocks alike.
 */
#include "audio/vc/index.h"
#include "platform/core/file_read.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <queue>
#include <system_error>
#include <unordered_set>

namespace ploven::audio::vc {

namespace {

// Reads little-endian fields through an 8 KiB buffer; every failure is a Decode error.
class Reader {
 public:
  explicit Reader(std::ifstream& in) : in_(in) { in_.rdbuf()->pubsetbuf(buffer_, sizeof buffer_); }

  void bytes(void* out, std::size_t n, const char* what) {
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(in_.gcount()) != n) {
      throw AudioError::retrieval_decode(std::string("unexpected end of file reading ") + what);
    }
  }
  std::uint64_t u64(const char* what) {
    unsigned char b[8];
    bytes(b, 8, what);
    std::uint64_t v = 0;
    // Folds from the last byte to the first, so bytes 01 02 followed by six zeros give 0x0201,
    // which is 513, whatever the host's byte order.
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
  }
  // A list of `count` items of `item_bytes` each: reserves at most 1 MiB ahead, grows as data arrives.
  template <class T>
  std::vector<T> items(std::uint64_t count, const char* what) {
    std::vector<T> out;
    // The count comes from the file, so a huge one must not become a huge allocation; it runs into
    // the end-of-file error in bytes() instead. For floats the cap is 262144 items.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, (1u << 20) / sizeof(T))));
    T chunk[1024];
    while (count > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, 1024));
      bytes(chunk, n * sizeof(T), what);
      out.insert(out.end(), chunk, chunk + n);  // little-endian host
      count -= n;
    }
    return out;
  }
  // Each vector carries its own length prefix, so lengths may differ from each other and from
  // hidden_dim; the distance and the averaging therefore stop at the shorter length.
  std::vector<std::vector<float>> vectors(const char* what) {
    const std::uint64_t n = u64(what);
    std::vector<std::vector<float>> out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, (1u << 20) / sizeof(std::vector<float>))));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(items<float>(u64(what), what));
    return out;
  }

 private:
  std::ifstream& in_;
  char buffer_[8192];
};

using Scored = std::pair<float, std::uint32_t>;

}  // namespace

float retrieval_distance(const std::vector<float>& q, const std::vector<float>& p) {
  const std::size_t n = std::min(q.size(), p.size());
  float dot = 0;
  for (std::size_t i = 0; i < n; ++i) dot += q[i] * p[i];
  const float d = 1.0f - dot;
  // NaN has no order and would upset the priority queues in search, so it becomes an ordinary
  // number, one that ranks the point among the nearest.
  if (std::isnan(d)) return 0.0f;
  return std::max(0.0f, d);
}

RetrievalIndex RetrievalIndex::load(const std::filesystem::path& path) {
  try {
    files::check_regular_file(path);
  } catch (const files::FileReadError& e) {
    // Other read errors are dropped here; a file that cannot be opened is reported from errno by
    // the open below.
    if (e.not_regular()) throw AudioError::retrieval_io(e.message());
  }
  std::ifstream in;
  // Built before the open, because a file buffer may ignore storage offered to it once the file is
  // in use.
  Reader reader(in);
  in.open(path, std::ios::binary);
  if (!in) {
    const std::error_code code(errno, std::generic_category());
    throw AudioError::retrieval_io(code.message() + " (os error " + std::to_string(code.value()) + ")");
  }
  RetrievalIndex index;
  index.search_breadth = reader.u64("search_breadth");
  index.points = reader.vectors("points");
  const std::uint64_t zero_nodes = reader.u64("layer-0 node count");
  // Dividing the limit first keeps the product below from wrapping. A wrapped product would read
  // too few ids and take the remaining ones for the next fields.
  if (zero_nodes > std::numeric_limits<std::uint64_t>::max() / kZeroLayerWidth) throw AudioError::retrieval_decode("layer-0 node count too large");
  index.zero_layer = reader.items<std::uint32_t>(zero_nodes * kZeroLayerWidth, "layer-0 nodes");
  const std::uint64_t layers = reader.u64("upper layer count");
  for (std::uint64_t l = 0; l < layers; ++l) {
    const std::uint64_t m = reader.u64("upper layer node count");
    if (m > std::numeric_limits<std::uint64_t>::max() / kUpperLayerWidth) throw AudioError::retrieval_decode("upper layer node count too large");
    index.upper_layers.push_back(reader.items<std::uint32_t>(m * kUpperLayerWidth, "upper layer nodes"));
  }
  index.values = reader.vectors("values");
  index.hidden_dim = reader.u64("hidden_dim");
  return index;
}

std::vector<Scored> RetrievalIndex::search(const std::vector<float>& key) const {
  if (points.empty()) return {};
  // Capping at kEmptySlot keeps the end-of-list marker from ever counting as a point id.
  const auto n_points = static_cast<std::uint32_t>(std::min<std::size_t>(points.size(), kEmptySlot));
  std::unordered_set<std::uint32_t> visited;
  auto distance = [&](std::uint32_t id) { return retrieval_distance(key, points[id]); };

  // Best-first search of one layer from `entry` with breadth `ef`; `node` gives a point's slots.
  auto layer_search = [&](Scored entry, std::size_t ef, const std::vector<std::uint32_t>& nodes, std::size_t width) {
    std::priority_queue<Scored, std::vector<Scored>, std::greater<>> candidates;  // nearest on top
    std::priority_queue<Scored> results;                                            // furthest on top
    candidates.push(entry);
    results.push(entry);
    while (!candidates.empty()) {
      const Scored current = candidates.top();
      // Once ef results are held and the nearest open candidate is further than the worst of them,
      // the search of this layer ends.
      if (results.size() >= ef && current > results.top()) break;
      candidates.pop();
      const std::size_t node = current.second;
      // A node whose block lies outside this layer has no links here. With width 32 and 64 stored
      // ids, nodes 0 and 1 exist, and node 2 would need 96.
      if ((node + 1) * width > nodes.size()) continue;
      for (std::size_t s = 0; s < width; ++s) {
        const std::uint32_t id = nodes[node * width + s];
        if (id == kEmptySlot) break;
        // Marking the id as it is first seen means its distance is computed at most once per
        // layer, even when several nodes link to it.
        if (id >= n_points || !visited.insert(id).second) continue;
        const Scored scored{distance(id), id};
        if (results.size() < ef || scored < results.top()) {
          candidates.push(scored);
          results.push(scored);
          if (results.size() > ef) results.pop();
        }
      }
    }
    std::vector<Scored> out;
    while (!results.empty()) {
      out.push_back(results.top());
      results.pop();
    }
    // The heap gives up its furthest entry first, so the list is reversed to put the nearest in
    // front.
    std::reverse(out.begin(), out.end());
    return out;
  };

  Scored entry{distance(0), 0};
  for (std::size_t l = upper_layers.size(); l-- > 0;) {
    visited.clear();
    visited.insert(entry.second);
    // Breadth 1 makes this a greedy walk to one point, which starts the next layer down. front()
    // is valid because the entry itself is always a result.
    entry = layer_search(entry, 1, upper_layers[l], kUpperLayerWidth).front();
  }
  // Points met in the layers above must be open to a fresh visit, or the zero layer would skip
  // them.
  visited.clear();
  visited.insert(entry.second);
  if (search_breadth == 0) return {};
  return layer_search(entry, static_cast<std::size_t>(std::min<std::uint64_t>(search_breadth, points.size())),
                      zero_layer, kZeroLayerWidth);
}

std::vector<float> RetrievalIndex::query(const std::vector<std::int64_t>& shape, const std::vector<float>& features,
                                         std::size_t k, float ratio) const {
  if (values.empty()) throw AudioError::retrieval_empty();
  if (shape.size() != 3 || shape[0] != 1) {
    std::string dims = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) dims += (i ? ", " : "") + std::to_string(shape[i]);
    throw AudioError::retrieval_build("expected (1, n_frames, hidden_dim) query tensor, got shape " + dims + "]");
  }
  if (static_cast<std::uint64_t>(shape[2]) != hidden_dim) {
    throw AudioError::retrieval_build("query hidden_dim " + std::to_string(shape[2]) + " != index hidden_dim " +
                                std::to_string(hidden_dim));
  }
  const auto frames = static_cast<std::size_t>(shape[1]);
  if (frames == 0) return features;
  const auto dim = static_cast<std::size_t>(hidden_dim);
  // A k of 0 still uses one neighbour.
  const std::size_t neighbours = k == 0 ? 1 : std::min(k, values.size());
  const float t = std::clamp(ratio, 0.0f, 1.0f);
  std::vector<float> out;
  out.reserve(frames * dim);
  std::vector<float> row(dim), key(dim), acc(dim);
  for (std::size_t f = 0; f < frames; ++f) {
    std::copy_n(features.begin() + static_cast<std::ptrdiff_t>(f * dim), dim, row.begin());
    float sum = 0;
    for (float v : row) sum += v * v;
    const float norm = std::sqrt(sum);
    // A row of almost no length keeps its own values as the key, which avoids dividing by zero.
    if (norm <= 1.1920929e-7f) {
      key = row;
    } else {
      const float inv = 1.0f / norm;
      for (std::size_t j = 0; j < dim; ++j) key[j] = row[j] * inv;
    }
    std::fill(acc.begin(), acc.end(), 0.0f);
    std::size_t counted = 0;
    for (const Scored& result : search(key)) {
      if (counted == neighbours) break;
      if (result.second >= values.size()) continue;  // a point without a stored value
      const std::vector<float>& value = values[result.second];
      // Elements that a shorter value lacks add nothing but still count in the mean, so they act
      // as zeros.
      const std::size_t n = std::min(value.size(), dim);
      for (std::size_t j = 0; j < n; ++j) acc[j] += value[j];
      ++counted;
    }
    if (counted > 0) {
      const float inv = 1.0f / static_cast<float>(counted);
      // The blend starts from the unscaled row, so the frame's own magnitude counts. With row 2,
      // acc 8 over two neighbours and t 0.25, the result is 2 * 0.75 + 4 * 0.25 = 2.5.
      for (std::size_t j = 0; j < dim; ++j) row[j] = row[j] * (1.0f - t) + acc[j] * inv * t;
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

}  // namespace ploven::audio::vc
