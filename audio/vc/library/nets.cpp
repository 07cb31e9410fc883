// The HuBERT content encoder and the NSF-HiFiGAN generator on libtorch (ATen only).

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>

#include <cmath>
#include <mutex>

#include "audio/vc/nets.h"
#include "local/torch/entry.h"

namespace ploven::audio::vc {

namespace {

std::string dims_text(at::IntArrayRef dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
  return out + "]";
}

// The checkpoint's tensors, whose floats the network's weights are: each weight keeps them alive.
class Store {
 public:
  explicit Store(NamedTensors tensors) : tensors_(std::make_shared<const NamedTensors>(std::move(tensors))) {}
  // The shape must match exactly, so a checkpoint of another layout fails while the network is
  // built, with the tensor's name, and not in the middle of a forward pass.
  at::Tensor get(const std::string& name, std::vector<std::int64_t> shape) const {
    auto it = tensors_->find(name);
    if (it == tensors_->end()) throw AudioError::network("cannot find the tensor named " + name);
    if (it->second.shape != shape) {
      throw AudioError::network("shape mismatch for " + name + ", expected " + dims_text(shape) +
                                                    ", got " + dims_text(it->second.shape));
    }
    // Read only: no operation of the networks writes into a weight.
    float* data = const_cast<float*>(it->second.data.data());
    // The tensor borrows the map's floats. Its deleter frees nothing, but the captured shared_ptr
    // holds the whole map until the last weight made from it is gone.
    return at::from_blob(data, shape, [keep = tensors_](void*) {}, at::TensorOptions().dtype(at::kFloat));
  }
  /// Dimension `d` of a tensor (for the widths a checkpoint sets); 0 when it is missing.
  std::int64_t dim(const std::string& name, std::size_t d) const {
    // The 0 needs no check at the call: a width read as 0 either leaves a default in place or goes
    // into a get() call, which throws with the name of the missing tensor.
    auto it = tensors_->find(name);
    if (it == tensors_->end() || it->second.shape.size() <= d) return 0;
    return it->second.shape[d];
  }

 private:
  std::shared_ptr<const NamedTensors> tensors_;
};

struct Linear {
  at::Tensor w, b;
  at::Tensor operator()(const at::Tensor& x) const { return at::linear(x, w, b); }
};
// Weights are stored as (out, in), the reverse of this function's argument order.
Linear linear(const Store& s, const std::string& name, std::int64_t in, std::int64_t out) {
  return {s.get(name + ".weight", {out, in}), s.get(name + ".bias", {out})};
}
struct Norm {
  at::Tensor w, b;
  at::Tensor operator()(const at::Tensor& x) const { return at::layer_norm(x, {w.size(0)}, w, b, 1e-5); }
};
Norm norm(const Store& s, const std::string& name, std::int64_t n) {
  return {s.get(name + ".weight", {n}), s.get(name + ".bias", {n})};
}

// Turns raw samples into content vectors: seven strided convolutions shorten the signal, a
// projection sets the width, a grouped convolution adds position, and twelve attention layers
// follow. The members are set in the constructor only and forward is const, so calls share nothing
// they write to.
class Hubert : public HubertNet {
 public:
  explicit Hubert(NamedTensors tensors) {
    const Store s(std::move(tensors));
    // hubert_base sizes: 512 extractor channels, width 768 in 12 heads of 64, feed-forward 3072,
    // positional kernel 128. The widths are read from the checkpoint (small test models use smaller).
    const std::int64_t c = s.dim("feature_extractor.conv_layers.0.0.weight", 0);
    d_ = s.dim("post_extract_proj.weight", 0);
    const std::int64_t ffn = s.dim("encoder.layers.0.fc1.weight", 0);
    pos_k_ = s.dim("encoder.pos_conv.0.weight", 2);
    // Each head is 64 wide, so 768 gives 12 heads; a model narrower than 64 gets a single head
    // instead of none.
    heads_ = d_ >= 64 ? d_ / 64 : 1;
    for (int i = 0; i < 7; ++i) {
      convs_.push_back(s.get("feature_extractor.conv_layers." + std::to_string(i) + ".0.weight",
                             {c, i == 0 ? 1 : c, kKernel[i]}));
    }
    gn_w_ = s.get("feature_extractor.conv_layers.0.2.weight", {c});
    gn_b_ = s.get("feature_extractor.conv_layers.0.2.bias", {c});
    ln_ = norm(s, "layer_norm", c);
    proj_ = linear(s, "post_extract_proj", c, d_);
    // The middle size is d_ / 16 because this convolution runs in 16 groups, as the call in
    // forward states; for 768 each group sees 48 channels.
    pos_w_ = s.get("encoder.pos_conv.0.weight", {d_, d_ / 16, pos_k_});
    pos_b_ = s.get("encoder.pos_conv.0.bias", {d_});
    enc_ln_ = norm(s, "encoder.layer_norm", d_);
    for (int i = 0; i < 12; ++i) {
      const std::string p = "encoder.layers." + std::to_string(i) + ".";
      // This is aggregate initialisation, so the order must follow the members of Layer. Swapping
      // two entries of the same type would compile and quietly exchange their weights.
      layers_.push_back({linear(s, p + "self_attn.q_proj", d_, d_), linear(s, p + "self_attn.k_proj", d_, d_),
                         linear(s, p + "self_attn.v_proj", d_, d_), linear(s, p + "self_attn.out_proj", d_, d_),
                         norm(s, p + "self_attn_layer_norm", d_), linear(s, p + "fc1", d_, ffn),
                         linear(s, p + "fc2", ffn, d_), norm(s, p + "final_layer_norm", d_)});
    }
  }

  std::size_t width() const override { return static_cast<std::size_t>(d_); }
  // The frame count follows from the convolutions, which use no padding: 400 samples shrink to 79,
  // 39, 19, 9, 4, 2 and finally 1 frame, and 16000 samples give 49.
  std::vector<float> forward(std::span<const float> samples, std::size_t& frames) const override {
    try {
      at::NoGradGuard no_grad;
      const auto n = static_cast<std::int64_t>(samples.size());
      // The clone gives x its own memory, and the const_cast is there only because from_blob takes
      // a non-const pointer.
      at::Tensor x = at::from_blob(const_cast<float*>(samples.data()), {1, 1, n}, at::kFloat).clone();
      for (int i = 0; i < 7; ++i) {
        x = at::conv1d(x, convs_[i], {}, kStride[i]);
        if (i == 0) x = at::group_norm(x, 32, gn_w_, gn_b_, 1e-5);
        x = at::gelu(x);
      }
      // Layer norm and the projection work on the last axis, so channels move there; from here on
      // x is (1, frames, width).
      x = proj_(ln_(x.transpose(1, 2)));
      const std::int64_t t = x.size(1);
      at::Tensor pos = at::conv1d(x.transpose(1, 2), pos_w_, pos_b_, 1, pos_k_ / 2, 1, 16);
      // An even kernel padded by half its size yields one frame too many: t + 2 * 64 - 128 + 1 = t
      // + 1 for a kernel of 128. narrow cuts it off so that the sum with x lines up.
      pos = at::gelu(pos).narrow(2, 0, t).transpose(1, 2);
      x = enc_ln_(x + pos);
      for (const Layer& l : layers_) {
        at::Tensor h = l.attn_ln(x);
        const std::int64_t width = d_ / heads_;
        // Splits the width into heads and moves them ahead of time, giving (1, heads, t, width),
        // so the matmul below compares frames with frames inside each head.
        auto heads = [&](const at::Tensor& v) { return v.reshape({1, t, heads_, width}).transpose(1, 2); };
        at::Tensor q = heads(l.q(h)), k = heads(l.k(h)), v = heads(l.v(h));
        // Dividing by the root of the head width, 8 for a width of 64, keeps the products from
        // growing with it; softmax over the last axis makes each frame's weights sum to 1.
        at::Tensor scores = at::softmax(at::matmul(q, k.transpose(-2, -1)) * (1.0 / std::sqrt(double(width))), -1);
        at::Tensor attn = l.out(at::matmul(scores, v).transpose(1, 2).reshape({1, t, d_}));
        x = x + attn;
        x = x + l.fc2(at::gelu(l.fc1(l.final_ln(x))));
      }
      // The raw pointer is copied in memory order, which equals row-major order only for a
      // contiguous tensor.
      x = x.contiguous();
      frames = static_cast<std::size_t>(t);
      return {x.data_ptr<float>(), x.data_ptr<float>() + x.numel()};
    } catch (const c10::Error& e) {
      // Torch exceptions stop here, so callers handle AudioError alone.
      throw AudioError::network_input(std::string("hubert forward: ") + e.what_without_backtrace());
    }
  }

 private:
  // Together the strides advance 320 samples per frame, and one frame sees 400 samples, the
  // shortest input that yields any.
  static constexpr std::int64_t kKernel[7] = {10, 3, 3, 3, 3, 2, 2};
  static constexpr std::int64_t kStride[7] = {5, 2, 2, 2, 2, 2, 2};
  struct Layer {
    Linear q, k, v, out;
    Norm attn_ln;
    Linear fc1, fc2;
    Norm final_ln;
  };
  std::int64_t d_ = 768, pos_k_ = 128, heads_ = 12;
  std::vector<at::Tensor> convs_;
  at::Tensor gn_w_, gn_b_;
  Norm ln_;
  Linear proj_;
  at::Tensor pos_w_, pos_b_;
  Norm enc_ln_;
  std::vector<Layer> layers_;
};

struct Conv {
  at::Tensor w, b;
  std::int64_t stride = 1, padding = 0, dilation = 1;
  at::Tensor operator()(const at::Tensor& x) const { return at::conv1d(x, w, b, stride, padding, dilation); }
};

// Reuses Conv for the opposite direction: here the weight is (in, out, kernel), and the dilation
// field is not used.
at::Tensor transposed(const Conv& c, const at::Tensor& x) {
  return at::conv_transpose1d(x, c.w, c.b, c.stride, c.padding);
}

// Synthesises samples from content, pitch and speaker. The content is upsampled stage by stage,
// while an excitation built once at the output rate is brought down to each stage's rate and
// added. config_ holds the widths found in the checkpoint, which is why forward checks against it
// and not against the caller's defaults.
class Generator : public GeneratorNet {
 public:
  Generator(NamedTensors tensors, const NsfHifiganConfig& defaults) : config_(defaults) {
    const Store s(std::move(tensors));
    // The widths a checkpoint sets: content width, initial channels, speakers, pitch bins.
    if (auto v = s.dim("emb_pitch.weight", 1)) config_.content_dim = static_cast<std::size_t>(v);
    if (auto v = s.dim("emb_pitch.weight", 0)) config_.pitch_bins = static_cast<std::size_t>(v);
    if (auto v = s.dim("conv_pre.weight", 0)) config_.upsample_initial_channel = static_cast<std::size_t>(v);
    if (auto v = s.dim("emb_g.weight", 0)) config_.n_speakers = static_cast<std::size_t>(v);
    const std::int64_t speaker_width = s.dim("emb_g.weight", 1) ? s.dim("emb_g.weight", 1) : 256;
    // Has to come after the widths are replaced and before the stages are built, because the
    // channel shifts and the paired size lists below rely on these checks.
    if (std::string why = check_config(config_); !why.empty()) throw AudioError::network_input(why);
    const NsfHifiganConfig& config = config_;
    auto conv = [&](const std::string& name, std::int64_t out, std::int64_t in, std::int64_t k, std::int64_t stride,
                    std::int64_t padding, std::int64_t dilation) {
      return Conv{s.get(name + ".weight", {out, in, k}), s.get(name + ".bias", {out}), stride, padding, dilation};
    };
    const auto content = static_cast<std::int64_t>(config.content_dim);
    const auto initial = static_cast<std::int64_t>(config.upsample_initial_channel);
    emb_pitch_ = s.get("emb_pitch.weight", {static_cast<std::int64_t>(config.pitch_bins), content});
    emb_g_ = s.get("emb_g.weight", {static_cast<std::int64_t>(config.n_speakers), speaker_width});
    conv_pre_ = conv("conv_pre", initial, content, 7, 1, 3, 1);
    l_linear_ = conv("m_source.l_linear", 1, 9, 1, 1, 0, 1);
    upsample_ = 1;
    // The product is the number of samples per frame; the default rates 10, 10, 2, 2 give 400.
    for (std::size_t r : config.upsample_rates) upsample_ *= static_cast<std::int64_t>(r);
    const std::size_t stages = config.upsample_rates.size(), kernels = config.resblock_kernel_sizes.size();
    for (std::size_t i = 0; i < stages; ++i) {
      // Channels halve at each stage, so 512 runs 256, 128, 64, 32, and conv_post takes the last
      // of these.
      const std::int64_t c_in = initial >> i, c = initial >> (i + 1);
      const auto rate = static_cast<std::int64_t>(config.upsample_rates[i]);
      const auto kernel = static_cast<std::int64_t>(config.upsample_kernel_sizes[i]);
      Stage stage;
      // The weight is (in, out, kernel) for a transposed convolution. Padding by half of kernel
      // minus rate makes the output exactly rate times longer when that difference is even: kernel
      // 16 and rate 10 give padding 3 and (L - 1) * 10 - 6 + 16 = 10 L.
      stage.up = Conv{s.get("ups." + std::to_string(i) + ".weight", {c_in, c, kernel}),
                      s.get("ups." + std::to_string(i) + ".bias", {c}), rate, kernel >= rate ? (kernel - rate) / 2 : 0, 1};
      // Product of the rates still to come, which is how far the output rate lies above this
      // stage. The default rates give 40, 4, 2 and 1; striding by it shortens the excitation to
      // this stage's length, and at 1 a plain one-sample convolution is enough.
      std::int64_t after = 1;
      for (std::size_t j = i + 1; j < stages; ++j) after *= static_cast<std::int64_t>(config.upsample_rates[j]);
      stage.noise = after >= 2 ? conv("noise_convs." + std::to_string(i), c, 1, 2 * after, after, after / 2, 1)
                               : conv("noise_convs." + std::to_string(i), c, 1, 1, 1, 0, 1);
      stage.cond = conv("cond." + std::to_string(i), c, speaker_width, 1, 1, 0, 1);
      for (std::size_t j = 0; j < kernels; ++j) {
        // Block names are numbered straight through all stages: with three kernels, stage 1 and
        // kernel 2 is block 5.
        const std::string p = "resblocks." + std::to_string(i * kernels + j) + ".";
        const auto k = static_cast<std::int64_t>(config.resblock_kernel_sizes[j]);
        ResBlock block;
        for (std::size_t m = 0; m < config.resblock_dilation_sizes[j].size(); ++m) {
          const auto d = static_cast<std::int64_t>(config.resblock_dilation_sizes[j][m]);
          // For odd kernels this padding keeps the length unchanged, as the residual additions
          // need: kernel 11 with dilation 5 pads 25 on each side.
          block.convs1.push_back(conv(p + "convs1." + std::to_string(m), c, c, k, 1, d * (k - 1) / 2, d));
          block.convs2.push_back(conv(p + "convs2." + std::to_string(m), c, c, k, 1, (k - 1) / 2, 1));
        }
        stage.blocks.push_back(std::move(block));
      }
      stages_.push_back(std::move(stage));
    }
    conv_post_ = conv("conv_post", 1, initial >> stages, 7, 1, 3, 1);
  }

  std::vector<float> forward(std::span<const float> content, std::size_t channels, std::span<const std::int64_t> coarse,
                             std::span<const float> pitch_hz, std::int64_t speaker_id) const override {
    if (channels != config_.content_dim) {
      throw AudioError::network_input("content hidden dim " + std::to_string(channels) + " != configured " +
                                                    std::to_string(config_.content_dim));
    }
    const std::size_t frames = channels == 0 ? 0 : content.size() / channels;
    if (coarse.size() != frames || pitch_hz.size() != frames) {
      throw AudioError::network_input("frame-count mismatch: content " + std::to_string(frames) +
                                                    ", pitch_coarse " + std::to_string(coarse.size()) + ", pitch_hz " +
                                                    std::to_string(pitch_hz.size()));
    }
    try {
      at::NoGradGuard no_grad;
      const auto t = static_cast<std::int64_t>(frames);
      const auto c = static_cast<std::int64_t>(channels);
      // These three tensors borrow the caller's buffers without a copy, so nothing may write into
      // them in place; the addition to x below makes a new tensor.
      at::Tensor x = at::from_blob(const_cast<float*>(content.data()), {1, c, t}, at::kFloat);
      at::Tensor pc = at::from_blob(const_cast<std::int64_t*>(coarse.data()), {1, t}, at::kLong);
      at::Tensor hz = at::from_blob(const_cast<float*>(pitch_hz.data()), {1, t}, at::kFloat);
      at::Tensor sid = at::full({1}, speaker_id, at::kLong);
      x = x + at::embedding(emb_pitch_, pc).transpose(1, 2);
      x = conv_pre_(x);
      // The trailing axis of length 1 lets the projected speaker vector broadcast over every time
      // step of a stage.
      at::Tensor g = at::embedding(emb_g_, sid).unsqueeze(-1);
      at::Tensor har = at::tanh(l_linear_(sine_source(hz)));
      for (const Stage& stage : stages_) {
        x = transposed(stage.up, at::leaky_relu(x, 0.1));
        at::Tensor n = stage.noise(har);
        // Rounding in the two convolutions can leave lengths that differ, so both are cut to the
        // shorter one before adding.
        const std::int64_t len = std::min(x.size(2), n.size(2));
        x = x.narrow(2, 0, len) + n.narrow(2, 0, len);
        x = x + stage.cond(g);
        at::Tensor sum;
        for (const ResBlock& block : stage.blocks) {
          at::Tensor y = block(x);
          if (!sum.defined()) {
            // A block without convolutions returns x itself. Without the clone, the in-place
            // additions below would change x for the blocks still to run.
            sum = y.is_same(x) ? y.clone() : y;
          } else {
            sum.add_(y);
          }
        }
        // check_config demands at least one kernel size, so sum is defined and the divisor is not
        // zero.
        x = sum.div_(static_cast<double>(stage.blocks.size()));
      }
      x = at::tanh(conv_post_(at::leaky_relu(x, 0.1))).contiguous();
      return {x.data_ptr<float>(), x.data_ptr<float>() + x.numel()};
    } catch (const c10::Error& e) {
      throw AudioError::network(e.what_without_backtrace());
    }
  }

  std::size_t content_dim() const override { return config_.content_dim; }

  // Builds the excitation at the output rate from one pitch value per frame: (1, T) in, (1, 9, T *
  // upsample_) out, one channel per harmonic for l_linear_ to mix into one.
  at::Tensor sine_source(const at::Tensor& hz) const {
    at::Tensor f = hz.repeat_interleave(upsample_, 1);
    // A mask of 1 for samples above 10 Hz and 0 for the rest, so frames with pitch 0 produce no
    // sine.
    at::Tensor uv = (f > 10.0).to(f.scalar_type());
    const float r = config_.sample_rate == 0 ? 1.0f : static_cast<float>(config_.sample_rate);
    // The nine harmonics at once: (B, 9, N) phases, each the running sum of its own increments.
    std::vector<float> steps(9);
    for (int k = 1; k <= 9; ++k) steps[k - 1] = static_cast<float>(k) / r;
    at::Tensor per_sample = at::from_blob(steps.data(), {1, 9, 1}, at::kFloat).clone();
    // Phase is counted in cycles and summed over time, so a pitch change bends the wave without a
    // jump. At 100 Hz and a rate of 40000 the first harmonic gains 0.0025 per sample, one cycle in
    // 400 samples.
    at::Tensor phase = at::cumsum(f.unsqueeze(1) * per_sample, 2);
    at::Tensor sines = at::sin(phase * 6.2831855f) * uv.unsqueeze(1) * 0.1f;
    at::Tensor amplitude = (0.003f * (1 - uv) + 0.033333335f * uv).unsqueeze(1);
    // The noise is drawn from torch's default CPU generator, the one seed() sets, so equal inputs
    // give different samples unless it is seeded again before the call.
    return sines + at::randn(sines.sizes(), sines.options()) * amplitude;
  }

 private:
  struct ResBlock {
    std::vector<Conv> convs1, convs2;
    at::Tensor operator()(at::Tensor x) const {
      for (std::size_t m = 0; m < std::min(convs1.size(), convs2.size()); ++m) {
        at::Tensor t = convs1[m](at::leaky_relu(x, 0.1));
        // Working in place is fine here because t is a fresh convolution result that nothing else
        // refers to.
        t = convs2[m](at::leaky_relu_(t, 0.1));
        // The first step allocates a new tensor, which the later steps may then add to in place.
        x = m == 0 ? x + t : x.add_(t);  // the block's input is shared with the other blocks
      }
      return x;
    }
  };
  struct Stage {
    Conv up, noise, cond;
    std::vector<ResBlock> blocks;
  };
  NsfHifiganConfig config_;
  at::Tensor emb_pitch_, emb_g_;
  Conv conv_pre_, l_linear_, conv_post_;
  std::int64_t upsample_ = 1;
  std::vector<Stage> stages_;
};

class Nets : public RvcNets {
 public:
  std::shared_ptr<const HubertNet> hubert(NamedTensors tensors) const override {
    try {
      return std::make_shared<Hubert>(std::move(tensors));
    } catch (const c10::Error& e) {
      throw AudioError::network(e.what_without_backtrace());
    }
  }
  std::shared_ptr<const GeneratorNet> generator(NamedTensors tensors, const NsfHifiganConfig& config) const override {
    try {
      return std::make_shared<Generator>(std::move(tensors), config);
    } catch (const c10::Error& e) {
      throw AudioError::network(e.what_without_backtrace());
    }
  }
  void seed(std::uint64_t seed) const override {
    auto gen = at::detail::getDefaultCPUGenerator();
    // Setting the seed does not lock by itself, so the generator's mutex is held against threads
    // drawing from it. The generator is shared by the whole process, so this also affects other
    // users of it.
    std::lock_guard<std::mutex> lock(gen.mutex());
    gen.set_current_seed(seed);
  }
};

const Nets nets;

}  // namespace

PLOVEN_TORCH_ENTRY("audio.rvc", nets);

}  // namespace ploven::audio::vc
