#pragma once
// The embedding model every text-embedding backend is, up to its engine: the engine in a slot between a
// load and an unload, an embedding call on the blocking pool, and the adapter behind
// `llm::EmbeddingModel`; for a model of the catalogue also its row, its options and the fetch of its
// files into the model cache. A backend brings only what is its own: how its engine is built
// (`load_engine`), how one call runs on that engine (through its `EmbedRunner` and `embed_texts`), and
// its texts.
//
// Life cycle. `load` fills an empty slot: concurrent first callers share one load, and a load that
// fails leaves the slot empty with its error given to every caller that waited for it (the next call
// tries again). `is_loaded` answers once the loads and unloads that came before it have ended: asked
// while the first load runs, it waits for that load and is true when it succeeded; after a failed load
// it is false. `unload` empties the slot and lets an
// embedding in flight keep its engine, which goes when that embedding ends. An embedding loads an empty
// slot first; an empty list of texts answers at once and loads nothing.
//
// Failures of a call. The backend's own error passes as it is, and so does `rt::Cancelled` (a call
// whose work stopped on its token); any other failure of the work is the backend's error that the model
// was made with, with the failure's text (the backend frame's `run`).
//
// Thread-safe. The work of a call holds its engine and copies of what it needs, never the model: a call
// given up goes on to its next batch on its own, even when the model is gone by then.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "llm/options/local_options.h"
#include "llm/types/model.h"
#include "local/embed/catalogue.h"
#include "local/embed/frame.h"
#include "platform/error/error.h"
#include "platform/runtime/backend_frame.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace ploven::local::embed {

using Vectors = std::vector<std::vector<float>>;

/// What one call runs on its engine: `run(engine, texts, token)`, on the blocking pool, or on the
/// calling thread when `in_place` (a call of one batch, whose hand-off to a pool thread and back would
/// cost more than it saves). `run` checks `token` between its steps, and holds copies of what it needs
/// beside the engine (never the model: the work of a call given up may outlive it).
template <class Engine>
struct EmbeddingJob {
  std::function<Vectors(Engine&, std::span<const std::string>, const rt::CancelToken&)> run;
  bool in_place = false;
};

/// The model of one backend, on the backend frame. `Engine` is what the slot holds; `Error` is the
/// backend's error.
template <class Engine, class Error>
class EmbeddingSession {
 public:
  using Frame = rt::BackendFrame<Engine, Error>;
  using Lease = typename Frame::Lease;
  /// The backend's error of a failure with this text.
  using Wrap = Error (*)(std::string text);

  EmbeddingSession(const EmbeddingSession&) = delete;
  EmbeddingSession& operator=(const EmbeddingSession&) = delete;
  virtual ~EmbeddingSession() = default;

  rt::Task<void> load() const { return frame_.load(); }
  rt::Task<void> unload() const { return frame_.unload(); }
  rt::Task<bool> is_loaded() const { return frame_.is_loaded(); }

 protected:
  /// `failed` makes the error a failure of a call's work becomes. `name` says what the engine is (in
  /// the refusal of a forked child). `first`, when given, is what the first load yields, without
  /// building an engine.
  EmbeddingSession(Wrap failed, std::string name, std::shared_ptr<Engine> first = nullptr)
      : first_(std::move(first)),
        frame_(rt::UnloadPolicy::Release, std::move(name), [this] { return next_engine(); },
               rt::Failures<Error>{failed}) {}

  /// Builds the engine, fetching first what it needs. Throws the backend's error.
  virtual rt::Task<std::shared_ptr<Engine>> load_engine() const = 0;

  /// A lease on the engine, loaded first when the slot is empty; the lease counts as work in flight.
  rt::Task<Lease> lease(rt::CancelToken token) const { return frame_.lease(std::move(token)); }

  /// A lease on the engine when one is loaded. Never waits.
  std::optional<Lease> loaded() const { return frame_.slot().try_get(); }

  /// One vector per text from the job `prepare(texts.size())` yields once the engine is leased (it may
  /// throw the backend's error); an empty list answers at once.
  template <class Prepare>
  rt::Task<Vectors> embed_with(std::vector<std::string> texts, Prepare prepare) const {
    if (texts.empty()) co_return Vectors{};
    const rt::CancelToken cancel;
    const Lease held = co_await lease(cancel);
    EmbeddingJob<Engine> job = prepare(texts.size());
    const bool in_place = job.in_place;
    auto work = [engine = held.engine(), run = std::move(job.run), texts = std::move(texts)](
                    const rt::CancelToken& token) { return run(*engine, texts, token); };
    if (in_place) co_return in_place_of_pool(cancel, work);
    co_return co_await frame_.run(cancel, std::move(work));
  }

 private:
  rt::Task<std::shared_ptr<Engine>> next_engine() const {
    // Loads are served one at a time: only one of them takes `first_`.
    if (std::shared_ptr<Engine> first = std::exchange(first_, nullptr)) co_return first;
    co_return co_await load_engine();
  }

  // The work on the calling thread (a worker hands its queue on first), counted among the native work
  // that the process's exit waits for, its failures as the frame's `run` gives them. There is no next
  // batch for a cancellation to stop: the batch runs to its end either way.
  template <class Work>
  Vectors in_place_of_pool(const rt::CancelToken& token, Work& work) const {
    try {
      return rt::block_in_place([&] {
        const rt::NativeJobs::Scope scope(rt::NativeJobs::process(), token);
        return work(token);
      });
    } catch (...) {
      frame_.failures().rethrow(std::current_exception());
    }
  }

  mutable std::shared_ptr<Engine> first_;
  mutable Frame frame_;
};

/// The files of a catalogue row in the model cache: its ONNX file and its tokenizer.json (the extra
/// files lie beside the ONNX file).
struct CatalogueFiles {
  std::filesystem::path model;
  std::filesystem::path tokenizer;
};

/// Fetches the row's ONNX file, "tokenizer.json" and its extra files, in that order, into the model
/// cache at `cache_dir` (a file already there is not fetched again); with `progress`, a line on standard
/// error for each file downloaded. The first failure ends the fetch: model_cache::FetchError, or the
/// cache's error.
rt::Task<CatalogueFiles> fetch_catalogue_files(std::filesystem::path cache_dir, EmbeddingModelEntry entry,
                                               bool progress);

/// The catalogue row `options` name (`kDefaultEmbeddingModel` when they name none), or nothing with the
/// name in `name`.
std::optional<EmbeddingModelEntry> requested_entry(const llm::EmbedOptions& options, std::string& name);

/// A model of the catalogue: its row, the batch size its options set and the cache it fetches into.
template <class Engine, class Error>
class CatalogueSession : public EmbeddingSession<Engine, Error> {
 public:
  /// The repository of the row.
  const std::string& model_id() const noexcept { return model_id_; }
  std::size_t dimensions() const noexcept { return entry_.dimensions; }
  std::optional<std::uint64_t> max_batch_size() const noexcept { return max_batch_size_; }
  const EmbeddingModelEntry& entry() const noexcept { return entry_; }

 protected:
  CatalogueSession(typename EmbeddingSession<Engine, Error>::Wrap failed, std::string name, EmbeddingModelEntry entry,
                   std::optional<std::uint64_t> max_batch_size, std::filesystem::path cache_dir)
      : EmbeddingSession<Engine, Error>(failed, std::move(name)),
        model_id_(entry.repository),
        entry_(entry),
        max_batch_size_(max_batch_size),
        cache_dir_(std::move(cache_dir)) {}

  rt::Task<CatalogueFiles> fetch_files(bool progress) const { return fetch_catalogue_files(cache_dir_, entry_, progress); }

 private:
  std::string model_id_;
  EmbeddingModelEntry entry_;
  std::optional<std::uint64_t> max_batch_size_;
  std::filesystem::path cache_dir_;
};

namespace detail {

template <class Model, class Error>
class EmbeddingAdapter final : public llm::EmbeddingModel {
 public:
  EmbeddingAdapter(std::shared_ptr<Model> model, std::string provider)
      : model_(std::move(model)), provider_(std::move(provider)) {}
  std::string model_id() const override { return model_->model_id(); }
  std::uint32_t dimensions() const override { return static_cast<std::uint32_t>(model_->dimensions()); }
  rt::Task<llm::EmbeddingResponse> embed(std::vector<std::string> texts) override {
    llm::EmbeddingResponse response;
    response.model = model_->model_id();
    try {
      response.embeddings = co_await model_->embed(std::move(texts));
    } catch (const Error& error) {
      throw ServiceError::provider(provider_, error.what());
    }
    co_return response;
  }

 private:
  std::shared_ptr<Model> model_;
  std::string provider_;
};

}  // namespace detail

/// `model` behind the model layer's embedding interface: the response names the model's id, and the
/// backend's `Error` becomes the provider error of `provider` with the error's display text.
template <class Error, class Model>
llm::EmbeddingModelPtr embedding_adapter(std::shared_ptr<Model> model, std::string provider) {
  return std::make_shared<detail::EmbeddingAdapter<Model, Error>>(std::move(model), std::move(provider));
}

}  // namespace ploven::local::embed
