// BiCodec's quantizers, speaker encoder and whole-model loading on libtorch, and the backend library's
// entry "audio.spark.bicodec".

#include <c10/core/InferenceMode.h>

#include <cmath>
#include <limits>

#include "audio/tts/spark/library/net.h"
#include "local/torch/entry.h"

namespace ploven::audio::spark::net {

namespace {

std::int64_t i64(std::size_t v) { return static_cast<std::int64_t>(v); }

std::string dims_text(at::IntArrayRef dims) {
  std::string text = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
  return text + "]";
}

// Called before code reads `size(2)` or names an axis, so a tensor of the wrong rank fails here
// with its shape in the message rather than inside a later libtorch call.
void expect_rank(const at::Tensor& t, std::int64_t rank) {
  if (t.dim() != rank) {
    throw AudioError::network("unexpected rank, expected: " + std::to_string(rank) + ", got: " + std::to_string(t.dim()) + " (" +
                   dims_text(t.sizes()) + ")");
  }
}

// The row has shape (1, 1, 1, n), so it broadcasts along the last axis against indices shaped (B,
// T, c, 1).
at::Tensor float_row(const std::vector<std::uint32_t>& values) {
  at::Tensor t = at::empty({1, 1, 1, i64(values.size())}, at::kFloat);
  for (std::size_t i = 0; i < values.size(); ++i) t.data_ptr<float>()[i] = static_cast<float>(values[i]);
  return t;
}

}  // namespace

// ---- the semantic quantizer ----

FactorizedVectorQuantize FactorizedVectorQuantize::load(const Scope& s, std::int64_t input_dim,
                                                        const QuantizerConfig& c) {
  FactorizedVectorQuantize q;
  const std::int64_t cd = i64(c.codebook_dim);
  // When the two widths are equal there is no projection: its tensors are not looked up,
  // `out_project` stays empty and `decode` returns the codebook rows as they are. Otherwise
  // `in_project` is merely checked, because decoding goes from ids to vectors and never the other
  // way.
  if (input_dim != cd) {
    check_wn_conv1d(s / "in_project", input_dim, cd, 1);
    q.out_project = load_wn_conv1d(s / "out_project", cd, input_dim, 1, 0, 1);
  }
  q.codebook = s.get("codebook.weight", {i64(c.codebook_size), cd});
  return q;
}

at::Tensor FactorizedVectorQuantize::decode(const at::Tensor& ids) const {
  // The lookup gives (B, T, codebook_dim). The convolution in `out_project` takes channels before
  // time, hence the transpose, which `contiguous` then lays out densely.
  const at::Tensor e = at::embedding(codebook, ids).transpose(1, 2).contiguous();
  return out_project ? out_project->forward(e) : e;
}

// ---- finite scalar quantization ----

at::Tensor Fsq::indices_to_codes(const at::Tensor& idx) const {
  expect_rank(idx, 3);
  if (idx.size(2) != i64(num_codebooks)) {
    throw AudioError::network("Fsq::indices_to_codes: expected num_codebooks " + std::to_string(num_codebooks) + ", got " +
                   std::to_string(idx.size(2)));
  }
  // The added last axis lets one index broadcast against the D levels, giving (B, T, c, D).
  const at::Tensor x = idx.to(at::kFloat).unsqueeze(-1);
  std::vector<std::uint32_t> half(levels.size());
  // Integer division: a level of 5 gives 2 and codes from -1 to 1, while a level of 4 also gives 2
  // but codes from -1 to 0.5.
  for (std::size_t k = 0; k < levels.size(); ++k) half[k] = levels[k] / 2;
  const at::Tensor basis_t = float_row(basis);
  const at::Tensor levels_t = float_row(levels);
  const at::Tensor half_t = float_row(half);
  const at::Tensor q = at::floor(x / basis_t);
  // This is `q` modulo the level, written with floor because the values are floats.
  const at::Tensor digit = q - at::floor(q / levels_t) * levels_t;
  // `squeeze(2)` drops the codebook axis only when its length is 1, which is the default
  // `num_codebooks`; that yields the (B, T, D) shape that `get_output_from_indices` scales and
  // sums.
  return ((digit - half_t) / half_t).squeeze(2);
}

ResidualFsq ResidualFsq::load(const Scope& s, const std::vector<std::uint32_t>& levels, std::size_t num_quantizers,
                              std::int64_t dim) {
  if (levels.empty()) throw AudioError::network("ResidualFsq::load: `levels` must be non-empty");
  if (num_quantizers == 0) throw AudioError::network("ResidualFsq::load: `num_quantizers` must be >= 1");
  ResidualFsq r;
  const std::int64_t d = i64(levels.size());
  r.dim = dim;
  r.codebook_dim = d;
  // With as many levels as `dim`, the codes already have the output width, so no projection
  // tensors are expected in the file.
  if (d != dim) {
    r.project_in = Linear::load(s / "project_in", dim, d);
    r.project_out = Linear::load(s / "project_out", d, dim);
  }
  for (std::size_t i = 0; i < num_quantizers; ++i) {
    Fsq layer;
    layer.levels = levels;
    std::uint32_t running = 1;
    for (std::size_t k = 0; k < levels.size(); ++k) {
      layer.basis.push_back(running);
      // The last level is left out of the product, since no further place value follows it. Levels
      // {4, 4, 4} give 1, 4, 16. The product is formed in 64 bits so that an overflow is seen
      // before it is narrowed to 32.
      if (k + 1 < levels.size()) {
        const std::uint64_t next = std::uint64_t{running} * levels[k];
        if (next > std::numeric_limits<std::uint32_t>::max()) throw AudioError::network("FSQ basis overflow");
        running = static_cast<std::uint32_t>(next);
      }
    }
    std::uint32_t size = 1;
    for (const std::uint32_t level : levels) size *= level;  // wrapping
    layer.codebook_size = size;
    std::vector<float> scales;
    // Later layers refine what earlier ones left, so their codes shrink: layer i is scaled by
    // (level - 1)^-i. For a level of 4 that is 1, then 1/3, then 1/9. The base is capped at 65535.
    for (const std::uint32_t level : levels) {
      if (i == 0) {
        scales.push_back(1.0F);
      } else {
        const std::uint32_t b = std::min<std::uint32_t>(level - 1U, 65535U);
        scales.push_back(std::pow(static_cast<float>(b), -static_cast<float>(i)));
      }
    }
    // `layers` and `scales` are parallel: entry i of one belongs to entry i of the other, and
    // `get_output_from_indices` walks them together.
    r.layers.push_back(std::move(layer));
    r.scales.push_back(std::move(scales));
  }
  return r;
}

at::Tensor ResidualFsq::get_output_from_indices(const at::Tensor& idx) const {
  expect_rank(idx, 3);
  if (idx.size(2) != i64(layers.size())) {
    throw AudioError::network("ResidualFsq::get_output_from_indices: expected " + std::to_string(layers.size()) +
                   " quantizers, got " + std::to_string(idx.size(2)));
  }
  at::Tensor sum;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // `narrow` keeps the quantizer axis with length 1, which matches the single codebook that
    // `indices_to_codes` requires; selecting the column would drop the axis and fail its rank
    // check.
    const at::Tensor codes = layers[i].indices_to_codes(idx.narrow(2, i64(i), 1));
    // `from_blob` wraps the vector's memory without copying it, so this tensor must not outlive
    // `scales` and must not be written to. The cast is there because `from_blob` takes a non-const
    // pointer.
    const at::Tensor scale =
        at::from_blob(const_cast<float*>(scales[i].data()), {1, 1, i64(scales[i].size())}, at::kFloat)
            .to(codes.scalar_type());
    const at::Tensor v = codes * scale;
    // `sum` is undefined on the first pass, so it is assigned rather than added to. `load` rejects
    // zero quantizers, so a loaded object makes at least one pass.
    sum = i == 0 ? v : sum + v;
  }
  // The projection runs while the features are still on the last axis; swapping it with the
  // transpose below would apply it to time.
  if (project_out) sum = project_out->forward(sum);
  return sum.transpose(1, 2).contiguous();
}

// ---- the speaker encoder ----

namespace {

void check_batch_norm(const Scope& s, std::int64_t channels) {
  for (const char* name : {"weight", "bias", "running_mean", "running_var"}) s.check(name, {channels});
}

void check_conv(const Scope& s, std::int64_t in, std::int64_t out, std::int64_t kernel) {
  s.check("weight", {out, in, kernel});
  s.check("bias", {out});
}

void check_conv_relu_bn(const Scope& s, std::int64_t in, std::int64_t out, std::int64_t kernel) {
  check_conv(s / "conv", in, out, kernel);
  check_batch_norm(s / "bn", out);
}

void check_ecapa(const Scope& e, const SpeakerEncoderConfig& c) {
  const std::int64_t ch = i64(c.channels);
  check_conv_relu_bn(e / "layer1", i64(c.feature_dim), ch, 5);
  for (int n = 2; n <= 4; ++n) {
    const Scope block = e / ("layer" + std::to_string(n)) / "se_res2block";
    check_conv_relu_bn(block / "0", ch, ch, 1);
    // Must come before the division below, which would otherwise round down and check the tensors
    // against a wrong width.
    if (c.channels % 8 != 0) {
      throw AudioError::network("Res2Conv1dReluBn::load: channels " + std::to_string(c.channels) + " must be divisible by scale 8");
    }
    const std::int64_t width = ch / 8;
    // Scale 8 has seven convolutions, as one of the eight slices passes through without one. With
    // 512 channels each slice is 64 wide.
    for (int j = 0; j < 7; ++j) {
      check_conv(block / "1" / ("convs." + std::to_string(j)), width, width, 3);
      check_batch_norm(block / "1" / ("bns." + std::to_string(j)), width);
    }
    check_conv_relu_bn(block / "2", ch, ch, 1);
    Linear::check(block / "3" / "linear1", ch, 128);
    Linear::check(block / "3" / "linear2", 128, ch);
  }
  // The input is three times `ch` because the outputs of layers 2 to 4 are joined. The widths
  // below depend on this 1536: 4608 is three times it and 3072 twice, so they have to change
  // together.
  check_conv(e / "conv", 3 * ch, 1536, 1);
  check_conv(e / "pool" / "linear1", 4608, 128, 1);
  check_conv(e / "pool" / "linear2", 128, 1536, 1);
  check_batch_norm(e / "bn", 3072);
  Linear::check(e / "linear", 3072, i64(c.out_dim));
}

void check_perceiver(const Scope& p, const SpeakerEncoderConfig& c) {
  const std::int64_t d = i64(c.latent_dim);
  // 1536 is the output width of the `conv` layer checked in `check_ecapa`; a projection exists
  // only when the latents have another width.
  if (c.latent_dim != 1536) Linear::check(p / "proj_context", 1536, d);
  p.check("latents", {i64(c.token_num), d});
  const std::int64_t inner = i64(c.heads * c.dim_head);
  // The multiplication comes before the integer division, so rounding happens once: a `latent_dim`
  // of 128 with `ff_mult` 4 gives 1024 / 3 = 341.
  const std::int64_t hidden = i64(c.latent_dim * c.ff_mult * 2 / 3);
  for (std::size_t i = 0; i < c.depth; ++i) {
    const Scope layer = p / ("layers." + std::to_string(i));
    Linear::check(layer / "0" / "to_q", d, inner, false);
    // Keys and values come from one matrix, hence twice `inner`.
    Linear::check(layer / "0" / "to_kv", d, 2 * inner, false);
    Linear::check(layer / "0" / "to_out", inner, d, false);
    // This layer puts out `2 * hidden` but the next one takes `hidden`: the gated activation
    // between them uses half of the channels to scale the other half.
    Linear::check(layer / "1" / "0", d, 2 * hidden);
    Linear::check(layer / "1" / "2", hidden, d);
  }
  p.check("norm.gamma", {d});
}

}  // namespace

SpeakerEncoder SpeakerEncoder::load(const Scope& s, const SpeakerEncoderConfig& c) {
  check_ecapa(s / "speaker_encoder", c);
  check_perceiver(s / "perceiver_sampler", c);
  SpeakerEncoder e;
  e.quantizer = ResidualFsq::load(s / "quantizer", c.levels, c.num_quantizers, i64(c.latent_dim));
  e.project = Linear::load(s / "project", i64(c.token_num * c.latent_dim), i64(c.out_dim));
  e.latent_dim = i64(c.latent_dim);
  e.token_num = i64(c.token_num);
  return e;
}

at::Tensor SpeakerEncoder::detokenize(const at::Tensor& ids) const {
  const at::Tensor z = quantizer.get_output_from_indices(ids);
  expect_rank(z, 3);
  // The id tensor's time axis has to be exactly `token_num` long, because `project` has a fixed
  // input width; a different count is reported here with both shapes.
  if (z.size(1) != latent_dim || z.size(2) != token_num) {
    throw AudioError::network("SpeakerEncoder::detokenize: ResidualFsq returned shape (B, " + std::to_string(z.size(1)) + ", " +
                   std::to_string(z.size(2)) + "); expected (B, latent_dim=" + std::to_string(latent_dim) +
                   ", token_num=" + std::to_string(token_num) + ")");
  }
  // Transposing first lays the values out token by token, with channel c of token t at t *
  // latent_dim + c. Flattening `z` directly would give the same length but group by channel, and
  // `project` would apply its weights to the wrong values.
  const at::Tensor flat = z.transpose(1, 2).contiguous().reshape({z.size(0), token_num * latent_dim});
  return project.forward(flat);
}

// ---- the whole model ----

Model Model::from_weights(const local::weights::SafetensorsFile& file, const BiCodecConfig& config) {
  // With an empty prefix, `key` returns names without a leading dot.
  const Scope root(file, "");
  // 1. The feature encoder: checked, never run.
  {
    const FeatureCodecConfig& c = config.encoder;
    const std::int64_t dim = i64(c.dim);
    VocosBackbone::check(root / "encoder.encoder", i64(c.in_channels), dim, i64(c.intermediate_dim),
                         i64(c.num_layers), true, std::nullopt);
    // Passing `dim` as the group count makes the sampling layers depthwise; the upsampling scale
    // stays 1 and the ratio is the downsampling scale.
    for (std::size_t i = 0; i < c.ratios.size(); ++i) {
      const Scope pair = root / ("encoder.downsample." + std::to_string(i));
      SamplingBlock::check(pair / "0", dim, dim, 1, c.ratios[i]);
      VocosBackbone::check(pair / "1", dim, dim, i64(c.intermediate_dim), 2, true, std::nullopt);
    }
    Linear::check(root / "encoder.project", dim, i64(c.out_channels));
  }
  Model m;
  m.config = config;
  // The quantizer's outer width is the encoder's output width, so `config.encoder` matters here
  // even though the encoder itself is not kept.
  m.quantizer = FactorizedVectorQuantize::load(root / "quantizer", i64(config.encoder.out_channels), config.quantizer);
  m.speaker_encoder = SpeakerEncoder::load(root / "speaker_encoder", config.speaker_encoder);
  m.prenet = Decoder::load(root / "prenet", config.prenet);
  Decoder::check(root / "postnet", config.postnet);
  m.decoder = WaveGenerator::load(root / "decoder", config.decoder);
  return m;
}

at::Tensor Model::detokenize(const at::Tensor& semantic, const at::Tensor& global, const StepCheck& step,
                             const Stretches& stretches) const {
  if (step) step();
  const at::Tensor z_q = quantizer.decode(semantic);
  const at::Tensor d = speaker_encoder.detokenize(global);
  if (step) step();
  // The speaker vector is used twice: as the condition inside the prenet and, as (B, out_dim, 1),
  // added to its output at each time step. The prenet's output channels therefore have to agree
  // with the speaker encoder's `out_dim`.
  const at::Tensor x = prenet.forward(z_q, d, stretches) + d.unsqueeze(2);
  return decoder.forward(x, step, stretches);
}

std::filesystem::path locate_weights(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  // The overloads taking an error code report an unreadable path as "not a file" instead of
  // throwing, so the search moves on and ends in the AudioError below.
  std::error_code ignored;
  if (fs::is_regular_file(path, ignored)) return path;
  if (fs::is_directory(path, ignored)) {
    if (fs::is_regular_file(path / "model.safetensors", ignored)) return path / "model.safetensors";
    if (fs::is_regular_file(path / "BiCodec" / "model.safetensors", ignored)) {
      return path / "BiCodec" / "model.safetensors";
    }
  }
  throw AudioError::codec_load("could not locate BiCodec/model.safetensors under `" + path.string() +
                              "` (checked: the path itself, `<dir>/model.safetensors`, "
                              "`<dir>/BiCodec/model.safetensors`)");
}

// ---- the entry ----

namespace {

at::Tensor id_tensor(const IdTensor& ids, const char* what) {
  std::int64_t count = 1;
  for (const std::int64_t d : ids.shape) {
    // Checked per dimension because two negatives would cancel out: {-2, -3} would pass as 6
    // values.
    if (d < 0) throw AudioError::codec_shape(std::string(what) + " ids: negative dimension");
    count *= d;
  }
  // The copy below relies on this equality, as it writes `ids.data.size()` values into a tensor
  // sized by `shape`. A {2, 3} shape needs 6 values; an empty shape counts as one.
  if (static_cast<std::size_t>(count) != ids.data.size()) {
    throw AudioError::codec_shape(std::string(what) + " ids: shape " + dims_text(ids.shape) + " holds " +
                                 std::to_string(count) + " values, got " + std::to_string(ids.data.size()));
  }
  at::Tensor t = at::empty(ids.shape, at::kLong);
  auto* out = t.data_ptr<std::int64_t>();
  for (std::size_t i = 0; i < ids.data.size(); ++i) out[i] = ids.data[i];
  return t;
}

class LoadedBiCodec final : public BiCodec {
 public:
  explicit LoadedBiCodec(Model model) : model_(std::move(model)) {}

  Waveform detokenize(const IdTensor& semantic, const IdTensor& global, const StepCheck& step = {}) const override {
    // Turns off gradient tracking on this thread until the method returns, so it has to precede
    // the creation of the tensors.
    c10::InferenceMode inference;
    // The ids are converted outside the `try` below, so a bad shape keeps its codec_shape error
    // instead of becoming a codec_forward one.
    const at::Tensor s = id_tensor(semantic, "semantic");
    const at::Tensor g = id_tensor(global, "global");
    // A waveform is wide along time however few channels a layer has: only the machine's load lowers
    // the count. The wave generator's layers read a few steps around each of theirs, so stretches of
    // time are independent pieces.
    std::uint64_t samples = static_cast<std::uint64_t>(s.numel());
    // Estimates the output length as ids times the product of the upsampling rates: 50 ids with
    // rates multiplying to 320 give 16000 samples.
    for (const std::size_t rate : model_.config.decoder.rates) samples *= rate;
    const local::torch::backend::ThreadScope threads(0, samples);
    Stretches stretches;
    stretches.lockstep = threads.threads();
    stretches.threads = threads.piece_threads();
    stretches.spin = threads.piece_spin();
    at::Tensor wave;
    try {
      // `contiguous` is needed because the samples are copied out below as one flat range; inside
      // `guarded`, its failure is translated like those of the model.
      wave = guarded([&] { return model_.detokenize(s, g, step, stretches).contiguous(); });
    } catch (const AudioError& error) {
      throw AudioError::codec_forward(error.detail());
    }
    Waveform out;
    out.shape = wave.sizes().vec();
    out.samples.assign(wave.data_ptr<float>(), wave.data_ptr<float>() + wave.numel());
    return out;
  }

  const BiCodecConfig& config() const noexcept override { return model_.config; }

 private:
  Model model_;
};

class Factory final : public BiCodecFactory {
 public:
  std::shared_ptr<const BiCodec> load(const std::filesystem::path& path, const BiCodecConfig& config) const override {
    const std::filesystem::path file_path = locate_weights(path);
    // The optional lets the file be opened inside its own `try` and still be alive for
    // `from_weights`, whose scopes hold a pointer to it.
    std::optional<local::weights::SafetensorsFile> file;
    try {
      file.emplace(local::weights::SafetensorsFile::open(file_path));
    } catch (const std::exception& error) {
      throw AudioError::codec_load("mmap safetensors " + file_path.string() + ": " + error.what());
    }
    c10::InferenceMode inference;
    try {
      return std::make_shared<LoadedBiCodec>(guarded([&] { return Model::from_weights(*file, config); }));
    } catch (const AudioError& error) {
      // Mismatched or absent tensors are reported as codec_forward, with the detail kept;
      // codec_load covers finding and opening the file.
      throw AudioError::codec_forward(error.detail());
    }
  }
};

// Holds no state and has static storage, so the entry below can refer to it for as long as the
// library stays loaded.
const Factory factory;

}  // namespace

PLOVEN_TORCH_ENTRY("audio.spark.bicodec", factory);

}  // namespace ploven::audio::spark::net
