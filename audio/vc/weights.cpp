#include <algorithm>
#include <cmath>
#include <optional>

#include "audio/vc/nets.h"

namespace ploven::audio::vc {

std::string remap_generator_key(const std::string& stored, bool& dropped) {
  dropped = false;
  if (stored.starts_with("dec.")) return stored.substr(4);
  for (const char* name : {"enc_p.emb_pitch.weight", "enc_p.emb_pitch.bias", "enc_p.emb_g.weight", "enc_p.emb_g.bias"}) {
    if (stored == name) return stored.substr(6);
  }
  dropped = true;
  return "";
}

namespace {

using local::weights::FloatTensor;

// The axis the gains of weight normalisation run along: the one g keeps (size above 1), else the first;
// nullopt when g fits no axis of v (a single gain, or a shape of its own).
std::optional<std::size_t> gain_axis(const FloatTensor& g, const FloatTensor& v) {
  const std::size_t rank = v.shape.size();
  std::optional<std::size_t> axis;
  if (g.shape.size() == rank) {
    for (std::size_t d = 0; d < rank; ++d) {
      if (g.shape[d] != 1 && g.shape[d] == v.shape[d]) axis = d;
    }
  } else if (g.data.size() == static_cast<std::size_t>(v.shape[0])) {
    axis = 0;
  } else if (g.data.size() == static_cast<std::size_t>(v.shape[rank - 1])) {
    axis = rank - 1;
  }
  return axis;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t d = 0; d < shape.size(); ++d) out += (d == 0 ? "" : ", ") + std::to_string(shape[d]);
  return out + "]";
}

// g * v / |v|, the norm taken apart for each index of the gains' axis (over all of v for a single gain);
// nullopt when g and v do not fit together. `v` has no empty dimension.
std::optional<FloatTensor> folded_weight(const FloatTensor& g, const FloatTensor& v) {
  const std::size_t rank = v.shape.size();
  if (rank == 0) return std::nullopt;
  const std::optional<std::size_t> gains_axis = gain_axis(g, v);
  const bool found = gains_axis.has_value();
  if (!found && g.data.size() != 1) return std::nullopt;
  const std::size_t axis = gains_axis.value_or(0);
  const std::size_t n_axis = static_cast<std::size_t>(v.shape[axis]);
  if (g.data.size() != (found ? n_axis : 1)) return std::nullopt;
  std::size_t inner = 1;
  for (std::size_t d = axis + 1; d < rank; ++d) inner *= static_cast<std::size_t>(v.shape[d]);
  const std::size_t outer = v.data.size() / (inner * n_axis);
  std::vector<double> norms(found ? n_axis : 1, 0.0);
  for (std::size_t o = 0; o < outer; ++o) {
    for (std::size_t a = 0; a < n_axis; ++a) {
      for (std::size_t i = 0; i < inner; ++i) {
        const double x = v.data[(o * n_axis + a) * inner + i];
        norms[found ? a : 0] += x * x;
      }
    }
  }
  FloatTensor w;
  w.shape = v.shape;
  w.data.resize(v.data.size());
  for (std::size_t o = 0; o < outer; ++o) {
    for (std::size_t a = 0; a < n_axis; ++a) {
      const std::size_t k = found ? a : 0;
      const float scale = static_cast<float>(g.data[k] / std::sqrt(norms[k]));
      for (std::size_t i = 0; i < inner; ++i) {
        const std::size_t at = (o * n_axis + a) * inner + i;
        w.data[at] = v.data[at] * scale;
      }
    }
  }
  return w;
}

}  // namespace

void fold_weight_norm(NamedTensors& tensors) {
  std::vector<std::string> bases;
  for (const auto& [name, tensor] : tensors) {
    if (name.ends_with(".weight_g") && tensors.count(name.substr(0, name.size() - 1) + "v")) {
      bases.push_back(name.substr(0, name.size() - 9));
    }
  }
  for (const std::string& base : bases) {
    // A direction with an empty dimension has no norm to divide by: the pair is refused.
    for (const char* part : {".weight_v", ".weight_g"}) {
      const FloatTensor& t = tensors[base + part];
      if (std::find(t.shape.begin(), t.shape.end(), 0) != t.shape.end()) {
        throw AudioError::network("weight-norm pair " + base + " has an empty dimension: " + base + part +
                                                      " of shape " + shape_text(t.shape));
      }
    }
    std::optional<FloatTensor> w = folded_weight(tensors[base + ".weight_g"], tensors[base + ".weight_v"]);
    if (!w) continue;
    tensors.erase(base + ".weight_g");
    tensors.erase(base + ".weight_v");
    tensors[base + ".weight"] = std::move(*w);
  }
}

}  // namespace ploven::audio::vc
