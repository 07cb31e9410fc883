/*
 * Turns speech samples, timed at 16000 a second, into text with a Whisper generator that a factory
 * supplies, for a whole WAV file or a live stream of sample blocks. Both ways get a shared engine
 * through frame_, whose builder checks the factory, settles the model directory (given or
 * downloaded) and then loads it. Both cut the audio into windows of kWhisperWindow samples and
 * decode them with decode_samples. A file yields one transcript with segment times; a stream
 * yields one chunk per window, sent by a spawned task over a bounded channel to the reader.
 */
#include "audio/stt/faster_whisper.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "audio/placed_stream.h"
#include "audio/wav/wav.h"
#include "model-cache/cache.h"
#include "model-cache/fetch.h"
#include "platform/codec/text.h"
#include "platform/runtime/bounded.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"
#include "platform/tracing/tracing.h"

namespace ploven::audio {

namespace {

constexpr std::string_view kTarget = "ploven_audio_stt::backends::faster_whisper";
// Up to four finished chunks wait unread. With those in place, the fifth window is still decoded,
// but its send waits, and no more audio is pulled until the reader takes a chunk.
constexpr std::size_t kStreamCapacity = 4;

// Stands in when the caller passes no factory. build_engine asks available() first and throws the
// reason, so the user sees it before any download; build() throws the same error for a caller that
// skips the check.
class UnavailableFactory final : public GeneratorFactory {
 public:
  bool available() const override { return false; }
  std::string unavailable_reason() const override {
    return "faster-whisper needs CTranslate2, which this build of ploven does not include; use "
           "WhisperCppProvider (whisper.cpp) for local transcription";
  }
  std::shared_ptr<WhisperGenerator> build(const std::filesystem::path&, const ModelSettings&) override {
    throw AudioError::stt_engine_unavailable(unavailable_reason());
  }
};

// Succeeds only when the whole text is a number: "2.50" gives 2.5, while "en", "2.5s" and empty
// text give nullopt. parse_timestamped_text relies on this to tell time marks from other marks.
std::optional<float> parse_float(std::string_view text) {
  float value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

// An STT error passes through unchanged. A download I/O error keeps its code and detail as an STT
// I/O error, so callers can still inspect the cause; anything else becomes a model load failure
// that carries only the message.
AudioError to_stt_error(const AudioError& error) {
  if (error.is_stt()) return error;
  if (error.code() == AudioError::Code{AudioError::Family::Download, AudioError::Kind::Io}) {
    return AudioError::stt_io(error.io_code(), error.detail());
  }
  return AudioError::stt_model_load_failed(error.what());
}

// Case is ignored, so "INT8_FP16" gives Int8Float16. Unknown or empty text is not an error: it
// falls through to Default, which is a different value from the Auto that "auto" selects.
ComputeType parse_compute_type(std::string_view text) {
  const std::string t = codec::ascii_lower(text);
  if (t == "auto") return ComputeType::Auto;
  if (t == "fp32" || t == "f32" || t == "float32") return ComputeType::Float32;
  if (t == "int8" || t == "i8") return ComputeType::Int8;
  if (t == "int8_f32" || t == "int8_fp32" || t == "int8_float32") return ComputeType::Int8Float32;
  if (t == "int8_f16" || t == "int8_fp16" || t == "int8_float16") return ComputeType::Int8Float16;
  if (t == "int8_bf16" || t == "int8_bfloat16") return ComputeType::Int8BFloat16;
  if (t == "int16" || t == "i16") return ComputeType::Int16;
  if (t == "fp16" || t == "f16" || t == "float16") return ComputeType::Float16;
  if (t == "bf16" || t == "bfloat16") return ComputeType::BFloat16;
  return ComputeType::Default;
}

ModelSettings model_settings(const FasterWhisperOptions& options) {
  ModelSettings settings;
  settings.compute_type = parse_compute_type(options.compute_type);
  if (options.cuda_device) {
    settings.cuda = true;
    // The index is unsigned in the options but signed in the settings. Clamping first turns
    // 4294967295 into 2147483647, where a bare cast would give -1.
    settings.device_indices = {static_cast<std::int32_t>(
        std::min<std::uint32_t>(*options.cuda_device, std::numeric_limits<std::int32_t>::max()))};
  }
  settings.threads_per_replica = options.num_threads.value_or(0);
  return settings;
}

GenerationOptions generation_options(const FasterWhisperOptions& options) {
  GenerationOptions out;
  // A count of zero is raised to one, here and for the hypotheses below.
  out.beam_size = options.beam_size == 0 ? 1 : options.beam_size;
  out.num_hypotheses = options.best_of == 0 ? 1 : options.best_of;
  // Only one temperature is passed on, the first above zero: {0, 0.2, 0.4} gives 0.2. An empty
  // list, or one with nothing above zero, gives 1.0.
  const auto hot = std::find_if(options.temperatures.begin(), options.temperatures.end(), [](float t) { return t > 0; });
  out.sampling_temperature = hot == options.temperatures.end() ? 1.0f : *hot;
  out.suppress_tokens = options.suppress_tokens;
  return out;
}

// One factory is made on the first call and shared by every later caller; initialisation of a
// local static is thread-safe.
std::shared_ptr<GeneratorFactory> default_generator_factory() {
  static const std::shared_ptr<GeneratorFactory> factory = std::make_shared<UnavailableFactory>();
  return factory;
}

// Splits a generated text into plain words and times by taking out each "<|...|>" mark. "<|0.00|>
// Hello<|2.50|><|2.50|> world<|4.00|>" gives the text "Hello world", start 0 and end 4. With a
// single time mark, start and end are equal; with none, both keep the defaults of DecodedSegment.
DecodedSegment parse_timestamped_text(std::string_view text) {
  std::string kept;
  std::vector<float> stamps;
  while (true) {
    const std::size_t open = text.find("<|");
    if (open == std::string_view::npos) {
      kept += text;
      break;
    }
    kept += text.substr(0, open);
    // The search starts past the opening mark so that the two cannot overlap. In "<|>" a search
    // from the opening itself would match at its second character, and the length computed below
    // would wrap around.
    const std::size_t close = text.find("|>", open + 2);
    // An opening without a close is ordinary text, so the rest is kept as it stands, opening
    // included.
    if (close == std::string_view::npos) {
      kept += text.substr(open);
      break;
    }
    // A mark that is not a number, such as "<|en|>", leaves no stamp but is still removed from the
    // text.
    if (auto stamp = parse_float(text.substr(open + 2, close - open - 2))) stamps.push_back(*stamp);
    text.remove_prefix(close + 2);
  }
  DecodedSegment segment;
  segment.text = std::string(codec::trim_ascii_whitespace(kept));
  if (!stamps.empty()) {
    segment.start = stamps.front();
    segment.end = stamps.back();
  }
  return segment;
}

// Decodes the samples window by window and joins the results. The token may be null, in which case
// the decode cannot be cancelled.
DecodeOutput decode_samples(const FasterWhisperEngine& engine, std::span<const float> samples,
                            const std::optional<std::string>& language, const rt::CancelToken* token) {
  const GenerationOptions options = generation_options(engine.options);
  DecodeOutput out;
  std::string joined;
  // At least one call, also for no samples; each window's times start at the window's start.
  for (std::size_t start = 0; start == 0 || start < samples.size(); start += kWhisperWindow) {
    // Checked before each window and outside the try below, so Cancelled leaves as itself and is
    // not recast as a transcription failure.
    if (token != nullptr && !token->step()) throw rt::Cancelled();
    // The last window may be short: kWhisperWindow + 100 samples make one full window and one of
    // 100. An exact multiple leaves no empty window at the end.
    const std::size_t length = std::min(kWhisperWindow, samples.size() - start);
    std::vector<std::string> texts;
    try {
      texts = engine.model->generate(samples.subspan(start, length), language, true, options);
    } catch (const AudioError& e) {
      // An STT error keeps its kind; any other standard exception from the generator becomes a
      // transcription failure with the same message.
      if (e.is_stt()) throw;
      throw AudioError::stt_transcription_failed(e.what());
    } catch (const std::exception& e) {
      throw AudioError::stt_transcription_failed(e.what());
    }
    // Seconds from the start of the samples: a start of 160000 gives 10. The generator counts from
    // the start of its own window, so this is added to both segment times.
    const float offset = static_cast<float>(static_cast<double>(start) / 16000.0);
    for (const std::string& text : texts) {
      DecodedSegment segment = parse_timestamped_text(text);
      segment.start += offset;
      segment.end += offset;
      if (!joined.empty()) joined += ' ';
      joined += segment.text;
      out.segments.push_back(std::move(segment));
    }
    if (samples.empty()) break;
  }
  out.text = std::string(codec::trim_ascii_whitespace(joined));
  // This is the language the caller asked for, not a detected one; nullopt stays nullopt.
  out.language = language;
  return out;
}

// Input under 44 bytes is refused before the decoder runs. Decoder errors are recast as
// transcription failures with the same "audio decode: " prefix, so callers see one kind of error
// for a bad file.
std::vector<float> faster_whisper_wav_samples(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 44) throw AudioError::stt_transcription_failed("audio decode: file too small to be a valid WAV");
  try {
    return decode_speech_wav(bytes);
  } catch (const AudioError& e) {
    throw AudioError::stt_transcription_failed(std::string("audio decode: ") + e.what());
  }
}

std::shared_ptr<FasterWhisperBackend> FasterWhisperBackend::create(FasterWhisperConfig config,
                                                                   std::shared_ptr<GeneratorFactory> factory,
                                                                   std::optional<std::filesystem::path> cache_root) {
  // After this factory_ is not null, and build_engine dereferences it without a check. With the
  // default factory, creation still succeeds and the error comes when an engine is first needed.
  if (!factory) factory = default_generator_factory();
  return std::shared_ptr<FasterWhisperBackend>(
      new FasterWhisperBackend(std::move(config), std::move(factory), std::move(cache_root)));
}

// id_ reads the member config_, as the parameter has already been moved from, so config_ must be
// declared before id_ in the class. The builder given to frame_ captures this, so the object must
// stay at one address.
FasterWhisperBackend::FasterWhisperBackend(FasterWhisperConfig config, std::shared_ptr<GeneratorFactory> factory,
                                           std::optional<std::filesystem::path> cache_root)
    : config_(std::move(config)),
      id_("faster-whisper:" + config_.model_id),
      factory_(std::move(factory)),
      cache_root_(std::move(cache_root)),
      frame_(rt::UnloadPolicy::Release, "the local engine", [this] { return build_engine(); }, {}) {}

rt::Task<bool> FasterWhisperBackend::is_loaded() { return frame_.is_loaded(); }

// Downloads the model files and returns the directory that holds model.bin. Failures leave as
// download errors, which build_engine turns into STT errors.
rt::Task<std::filesystem::path> FasterWhisperBackend::fetch_bundle() {
  const std::string& model_id = config_.model_id;
  if (codec::trim_ascii_whitespace(model_id).empty()) throw AudioError::download_repo_id(model_id);
  // A blank revision counts as none. With one set, "org/model" and "abc" give "org/model@abc".
  const bool pinned = config_.revision && !codec::trim_ascii_whitespace(*config_.revision).empty();
  const std::string repo = pinned ? model_id + "@" + *config_.revision : model_id;
  // All five downloads run at once; the first failure stops the others, as a dropped load stops all.
  std::vector<std::string> files(std::begin(kFasterWhisperBundleFiles), std::end(kFasterWhisperBundleFiles));
  rt::Task<std::vector<std::filesystem::path>> fetch = model_cache::fetch_failing_as(
      model_cache::fetch_repository_files(model_cache::FileStore::in_model_cache_at(cache_root_), repo, std::nullopt,
                                          files, {}, rt::CancelToken(), model_cache::FetchOrder::Parallel),
      [model_id](const model_cache::FetchError& e) {
        // A failure to set up the cache is reported as a cache directory error, without a file;
        // other failures name the model and the file that failed.
        return e.setup_failed() ? AudioError::download_cache_dir(e.what())
                                : AudioError::download_failed(model_id, e.file(), e.what());
      });
  const std::vector<std::filesystem::path> paths = co_await std::move(fetch);
  std::optional<std::filesystem::path> model_bin;
  // paths is read in step with files, so the fetch must return one path per file, in the order
  // requested. A path whose status cannot be read counts as missing too.
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::error_code ec;
    if (!std::filesystem::exists(paths[i], ec)) throw AudioError::download_file_missing(model_id, files[i]);
    if (files[i] == "model.bin") model_bin = paths[i];
  }
  if (!model_bin) throw AudioError::download_file_missing(model_id, "model.bin");
  // A bare relative "model.bin" has no parent, and an empty directory must not be passed on as the
  // model's location.
  if (!model_bin->has_parent_path()) {
    throw AudioError::download_io(std::make_error_code(std::errc::no_such_file_or_directory),
                                  "model.bin has no parent directory: " + model_bin->string());
  }
  std::filesystem::path dir = model_bin->parent_path();
  PLOVEN_EVENT(tracing::Level::Info, kTarget, "faster-whisper: model bundle ready", {"repo", model_id},
               {"revision", config_.revision.value_or("main")}, {"dir", dir.string()});
  co_return dir;
}

// The lease ends when this returns; the shared pointer is what keeps the engine alive for the
// caller's decode.
rt::Task<std::shared_ptr<const FasterWhisperEngine>> FasterWhisperBackend::ensure_engine() {
  auto lease = co_await frame_.lease();
  co_return lease.engine();
}

rt::Task<std::shared_ptr<const FasterWhisperEngine>> FasterWhisperBackend::build_engine() {
  // Without an engine nothing is worth fetching.
  if (!factory_->available()) throw AudioError::stt_engine_unavailable(factory_->unavailable_reason());
  std::filesystem::path dir;
  // A configured directory is used as given, with no download; it is checked only in the build
  // step below.
  if (config_.model_dir) {
    dir = *config_.model_dir;
  } else {
    try {
      dir = co_await fetch_bundle();
    } catch (const AudioError& e) {
      throw to_stt_error(e);
    }
  }
  // The job owns copies of all it needs and does not touch the backend itself.
  auto build = [dir, options = config_.options, factory = factory_] {
    std::error_code ec;
    const auto status = std::filesystem::status(dir, ec);
    if (ec || !std::filesystem::exists(status)) throw AudioError::stt_model_load_failed(dir.string() + " does not exist");
    if (!std::filesystem::is_directory(status)) throw AudioError::stt_model_load_failed(dir.string() + " is not a directory");
    auto engine = std::make_shared<FasterWhisperEngine>();
    engine->options = options;
    // Non-STT errors from the factory become load failures, so a caller of ensure_engine can tell
    // a failed load from a failed transcription.
    try {
      engine->model = factory->build(dir, model_settings(options));
    } catch (const AudioError& e) {
      if (e.is_stt()) throw;
      throw AudioError::stt_model_load_failed(e.what());
    } catch (const std::exception& e) {
      throw AudioError::stt_model_load_failed(e.what());
    }
    return std::shared_ptr<const FasterWhisperEngine>(std::move(engine));
  };
  co_return co_await frame_.run(rt::CancelToken(), std::move(build));
}

rt::Task<Transcript> FasterWhisperBackend::transcribe(std::filesystem::path audio_path,
                                                      std::optional<std::string> language) {
  // The file is read and checked before the engine is built: a bad file never starts a download.
  auto read = [path = audio_path] {
    std::vector<std::uint8_t> bytes;
    try {
      bytes = read_file_bytes(path);
    } catch (const std::system_error& e) {
      throw AudioError::stt_io(e.code(), "audio file `" + path.string() + "`: " + e.code().message());
    }
    return faster_whisper_wav_samples(bytes);
  };
  std::vector<float> samples = co_await frame_.run(rt::CancelToken(), std::move(read));
  std::shared_ptr<const FasterWhisperEngine> engine = co_await ensure_engine();
  // A caller that stops waiting cancels the decode, which stops before its next window.
  auto decode = [engine, samples = std::move(samples), language](const rt::CancelToken& token) {
    return decode_samples(*engine, samples, language, &token);
  };
  // The job owns the samples and a share of the engine, so neither depends on this coroutine's
  // frame while the decode runs.
  DecodeOutput decoded = co_await frame_.run(rt::CancelToken(), std::move(decode));
  Transcript out;
  out.text = std::move(decoded.text);
  // Segment times already count from the start of the file, since decode_samples added each
  // window's offset; only the unit changes here.
  for (auto& segment : decoded.segments) {
    out.segments.push_back({std::move(segment.text), seconds_to_ms(segment.start), seconds_to_ms(segment.end)});
  }
  out.language = std::move(decoded.language);
  co_return out;
}

namespace {

using ChunkItem = PlacedStream<TranscriptChunk, AudioError>::Item;

// The receiving end of a streaming transcription, over a channel of four places; dropping it cancels the
// stream's token, which the window in progress polls.
class ChunkStream final : public PlacedStream<TranscriptChunk, AudioError> {
 public:
  ChunkStream(rt::bounded::Receiver<ChunkItem> receiver, rt::CancelToken token)
      : PlacedStream(std::move(receiver)), cancel_on_drop_(std::move(token)) {}

 private:
  // Members of this class are destroyed before the base, so the token is cancelled before the
  // receiver goes and the channel closes.
  rt::CancelOnDrop cancel_on_drop_;
};

// A window's failure that is not the recogniser's own is its job's join error.
constexpr rt::Failures<AudioError> kWindowFailures{&AudioError::stt_transcription_failed, "join error: ",
                                                   [](const AudioError& e) { return e.is_stt(); }};

// Throws rt::Cancelled once the stream's token is cancelled (the reader went, or the process exits).
rt::Task<ChunkItem> decode_window(std::shared_ptr<const FasterWhisperEngine> engine, std::vector<float> window,
                                  std::optional<std::string> language, float start_s, rt::CancelToken token) {
  // An AudioError is returned as an item, not thrown, so the reader meets it in order, after the
  // chunks already queued. Cancelled is not caught here and reaches flush.
  try {
    auto job = [engine, window = std::move(window), language](const rt::CancelToken& token) {
      return decode_samples(*engine, window, language, &token);
    };
    DecodeOutput decoded = co_await rt::on_blocking_pool_as(kWindowFailures, std::move(token), std::move(job));
    // The chunk carries the joined text and the window's start in the stream; the segment times
    // from the decode are not passed on.
    co_return TranscriptChunk{std::move(decoded.text), std::nullopt, start_s, true};
  } catch (const AudioError& e) {
    co_return e;
  }
}

// Sends one item when a place is free; false when the consumer is gone.
rt::Task<bool> send_item(const rt::bounded::Sender<ChunkItem>& sender, ChunkItem item) {
  co_return co_await sender.send(std::move(item));
}

// Collects blocks of arbitrary size, decodes each full window in turn and sends the result before
// decoding the next, so chunks arrive in audio order. Parameters are taken by value because the
// task outlives the call that spawns it. Its end releases the sender, which ends the reader's
// stream.
rt::Task<void> stream_task(std::shared_ptr<const FasterWhisperEngine> engine, StreamPtr<std::vector<float>> audio,
                           std::optional<std::string> language, rt::bounded::Sender<ChunkItem> sender,
                           rt::CancelToken token) {
  std::vector<float> buffer;
  // After each pass less than one window remains, so a block of up to one window fits without
  // reallocating.
  buffer.reserve(2 * kWhisperWindow);
  std::uint64_t offset = 0;
  bool failed = false;
  // Decodes and sends one window; false tells the caller to stop. The reference captures hold
  // because each call is awaited while stream_task's frame is alive.
  const auto flush = [&](std::vector<float> window) -> rt::Task<bool> {
    const auto start_s = static_cast<float>(static_cast<double>(offset) / 16000.0);
    // The position saturates at the maximum instead of wrapping, which would send start times back
    // towards zero. It advances after start_s is taken, so the first window starts at 0.
    offset = offset > std::numeric_limits<std::uint64_t>::max() - kWhisperWindow ? std::numeric_limits<std::uint64_t>::max()
                                                                                  : offset + kWhisperWindow;
    std::optional<ChunkItem> decoded;
    try {
      decoded.emplace(co_await decode_window(engine, std::move(window), language, start_s, token));
    } catch (const rt::Cancelled&) {
      co_return false;
    }
    ChunkItem item = std::move(*decoded);
    failed = std::holds_alternative<AudioError>(item);
    const bool sent = co_await send_item(sender, std::move(item));
    // A failed window is still sent, but false is returned, so the error is the last item.
    co_return sent && !failed;
  };
  while (true) {
    std::optional<std::vector<float>> block;
    // The error is carried out of the handler because C++ does not allow co_await inside a catch
    // block, and sending has to wait.
    std::optional<AudioError> input_error;
    try {
      block = co_await audio->next();
    } catch (const std::exception& e) {
      input_error = AudioError::stt_transcription_failed(e.what());
    }
    // A failed input ends the stream at once: samples left in the buffer are not decoded, and the
    // error follows the chunks already sent.
    if (input_error) {
      (void)co_await send_item(sender, std::move(*input_error));
      co_return;
    }
    if (!block) break;
    buffer.insert(buffer.end(), block->begin(), block->end());
    // One block may complete several windows: two and a half windows in the buffer give two
    // flushes and leave half for the next block.
    while (buffer.size() >= kWhisperWindow) {
      std::vector<float> window(buffer.begin(), buffer.begin() + kWhisperWindow);
      buffer.erase(buffer.begin(), buffer.begin() + kWhisperWindow);
      if (!co_await flush(std::move(window))) co_return;
    }
  }
  // The remainder goes out as a shorter window. Input without any samples sends no chunk, unlike
  // decode_samples, which calls the generator even for none.
  if (!buffer.empty()) (void)co_await flush(std::move(buffer));
}

}  // namespace

rt::Task<StreamPtr<TranscriptChunk>> FasterWhisperBackend::transcribe_stream(StreamPtr<std::vector<float>> audio,
                                                                             std::optional<std::string> language) {
  // Awaited before the stream exists, so a missing engine or failed load is thrown to the caller
  // and does not arrive as an item.
  std::shared_ptr<const FasterWhisperEngine> engine = co_await ensure_engine();
  auto [sender, receiver] = rt::bounded::channel<ChunkItem>(kStreamCapacity);
  const rt::CancelToken token;
  // The sender is moved in, so the task alone holds the sending end. The token goes to both sides:
  // the stream cancels it and the task's decodes watch it.
  rt::spawn(stream_task(std::move(engine), std::move(audio), std::move(language), std::move(sender), token));
  co_return std::make_unique<ChunkStream>(std::move(receiver), token);
}

}  // namespace ploven::audio
