/*
 * Serves one GGUF model asynchronously: it resolves the model id to a file, loads the engine on
 * first need, mounts adapters and runs generations as blocking jobs. The frame holds the engine
 * and runs the jobs, and completions, streams and mounts all reach the engine through
 * `ensure_engine`. A generation takes an engine reference, then a snapshot of the adapter table,
 * then a slot in the queue, and moves all three into its job. The table belongs to the loaded
 * engine and is cleared with it on unload.
 */
#include "local/llamacpp/provider.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <system_error>

#include "model-cache/cache.h"
#include "model-cache/fetch.h"
#include "model-cache/error.h"
#include "platform/codec/text.h"
#include "platform/core/pool_policy.h"
#include "platform/runtime/runtime.h"
#include "platform/tracing/tracing.h"

namespace ploven::local::llamacpp {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "ploven::llamacpp";

std::string path_text(const fs::path& path) { return codec::utf8_lossy(path.native()); }

// What a job's failure that is no LlamaCppError becomes, by the job's kind.
constexpr std::string_view kJobFailure = "spawn_blocking panicked: ";
constexpr rt::Failures<LlamaCppError> kInferenceFailure{&LlamaCppError::inference, kJobFailure};
constexpr rt::Failures<LlamaCppError> kLoadFailure{&LlamaCppError::model_load, kJobFailure};
constexpr rt::Failures<LlamaCppError> kMountFailure{&LlamaCppError::adapter_mount, kJobFailure};

/// A generation slot held for as long as its generation runs (the semaphore outlives the permit).
struct GenerationSlot {
  // Declared before `permit` and so destroyed after it: the semaphore must still exist when the
  // permit is given back.
  std::shared_ptr<rt::Semaphore> slots;
  rt::Permit permit;
};

/// Waits in the model's queue for a generation slot, in arrival order.
rt::Task<std::shared_ptr<GenerationSlot>> take_slot(std::shared_ptr<rt::Semaphore> slots) {
  std::optional<rt::Permit> permit = co_await slots->acquire();
  if (!permit) throw LlamaCppError::inference("the model's generation queue is closed");
  // The permit sits behind a shared pointer, so copies of a job that captures it stand for one
  // slot, held until the last copy is gone.
  co_return std::make_shared<GenerationSlot>(GenerationSlot{std::move(slots), std::move(*permit)});
}

}  // namespace

rt::Task<fs::path> resolve_model_file(std::string model_id, std::optional<fs::path> cache_dir) {
  std::error_code error;
  // Disk comes first: an id that names an existing path is used as it is, even if it also has the
  // form of a repository id. A path that cannot be examined counts as absent.
  if (fs::exists(fs::path(model_id), error)) co_return fs::path(model_id);
  const std::size_t slashes = static_cast<std::size_t>(std::count(model_id.begin(), model_id.end(), '/'));
  // A repository id is "org/repo/file": one that names a place on disk (absolute, or from "." or "..")
  // is a file that is not there, not a repository.
  const bool a_path = model_id.starts_with('/') || model_id.starts_with("./") || model_id.starts_with("../");
  // Without a slash, as in "m.gguf", or with a path prefix, as in "../m.gguf", there is no
  // repository to ask, so the missing file is the error.
  if (slashes == 0 || a_path) throw LlamaCppError::model_load("model file not found: " + model_id);
  if (slashes == 1) {
    throw LlamaCppError::invalid_options("model_id \"" + model_id +
                                         "\" looks like a HuggingFace repo ID but no filename was specified. Use "
                                         "format: \"org/repo/model-file.gguf\"");
  }
  // The split is at the last slash: "org/repo/m.gguf" gives the repository "org/repo" and the file
  // "m.gguf".
  const std::size_t last = model_id.rfind('/');
  std::string repo_id = model_id.substr(0, last);
  std::string filename = model_id.substr(last + 1);
  PLOVEN_EVENT(tracing::Level::Info, kTarget, "downloading model from HuggingFace Hub", {"repo_id", repo_id},
               {"filename", filename});
  std::optional<model_cache::ModelCache> cache;
  if (cache_dir) {
    cache = model_cache::ModelCache::with_dir(*cache_dir);
  } else {
    try {
      cache = model_cache::ModelCache::create();
    } catch (const model_cache::ModelCacheError& failure) {
      throw LlamaCppError::model_load(std::string("failed to init model cache: ") + failure.what());
    }
  }
  // A dropped load stops the download; the task is made before it is awaited (coroutine rules, DEVELOPERS.md).
  rt::Task<std::vector<fs::path>> fetch = model_cache::fetch_failing_as(
      model_cache::fetch_repository_files(model_cache::FileStore::in_model_cache(*cache), std::move(repo_id),
                                          std::nullopt, {std::move(filename)}, {}, rt::CancelToken()),
      [](const model_cache::FetchError& failure) {
        return LlamaCppError::model_load(std::string("failed to download model: ") + failure.what());
      });
  // Exactly one file name was requested, so the first path is the model.
  co_return (co_await std::move(fetch)).front();
}

// The loader given to the frame here passes nullptr, so a failed adapter mounting in a load
// started through it is dropped; `ensure_engine` supplies its own loader to get that error back.
// The slot count needs a real thread count, so 0 is replaced by the default first: with 16 usable
// CPUs that is min(8, 16 / 2) = 8 threads, and 16 / 8 = 2 generations at once.
LlamaCppProvider::LlamaCppProvider(llm::LlamaCppOptions options, unsigned threads)
    : options_(std::move(options)),
      model_id_(options_.base.model_id),
      threads_(threads),
      frame_(rt::UnloadPolicy::Release, "the llama.cpp model", [this] { return load_engine_and_adapters(nullptr); },
             kInferenceFailure),
      generation_slots_(std::make_shared<rt::Semaphore>(
          concurrent_generations(threads != 0 ? threads : default_generation_threads()))) {}

// Returns a shared pointer because `stream` calls `shared_from_this`, which needs the object to be
// owned by one. An unset model id is accepted here and fails only when a load is attempted.
std::shared_ptr<LlamaCppProvider> LlamaCppProvider::from_options(llm::LlamaCppOptions options, unsigned threads) {
  const llm::LocalModelOptions& base = options.base;
  if (base.model_id && base.model_id->empty()) {
    throw LlamaCppError::invalid_options("model_id must not be empty when specified");
  }
  if (base.device && base.device->empty()) {
    throw LlamaCppError::invalid_options("device must not be empty when specified");
  }
  // A context sizes a batch counted in signed 32-bit numbers.
  if (base.context_length && *base.context_length > INT32_MAX) {
    throw LlamaCppError::invalid_options("context_length must not exceed 2147483647");
  }
  if (base.tokenizer_repo) {
    PLOVEN_EVENT(tracing::Level::Warn, kTarget,
                 "LlamaCppOptions.base.tokenizer_repo is ignored \xE2\x80\x94 llama.cpp embeds the tokenizer in the GGUF file",
                 {"tokenizer_repo", *base.tokenizer_repo});
  }
  return std::shared_ptr<LlamaCppProvider>(new LlamaCppProvider(std::move(options), threads));
}

rt::Task<EnginePtr> LlamaCppProvider::ensure_engine() {
  // Set only when this call ran the load: a failed mounting fails the call that loaded, and leaves the
  // engine loaded for the others.
  std::exception_ptr mount_error;
  // The lambda refers to a local of this coroutine, which is sound because the coroutine is
  // suspended, not finished, while the lease runs the load.
  auto load = [this, &mount_error] { return load_engine_and_adapters(&mount_error); };
  const rt::CancelToken token;
  auto lease = co_await frame_.lease(token, std::move(load));
  // Thrown only after the lease succeeded, so the engine stays in place. The next call finds it
  // loaded, does not mount again, and succeeds without the adapters that are missing.
  if (mount_error) std::rethrow_exception(mount_error);
  // The caller gets its own reference, so the engine it works with survives an unload that happens
  // later.
  co_return lease.engine();
}

rt::Task<EnginePtr> LlamaCppProvider::load_engine_and_adapters(std::exception_ptr* mount_error) {
  const llm::LocalModelOptions& base = options_.base;
  if (!base.model_id) throw LlamaCppError::invalid_options("model_id is required for llama.cpp inference");
  EngineSettings settings;
  settings.path = co_await resolve_model_file(*base.model_id, base.cache_dir);
  // A path that ends in a slash has no file name, and the fixed name is used instead.
  settings.model_name = settings.path.has_filename() ? path_text(settings.path.filename()) : "llamacpp";
  // The narrowing relies on `from_options` having refused values above 2147483647.
  if (base.context_length) settings.context_length = static_cast<std::uint32_t>(*base.context_length);
  settings.n_gpu_layers = options_.n_gpu_layers;
  settings.threads = threads_;
  PLOVEN_EVENT(tracing::Level::Info, kTarget, "loading llama.cpp model", {"model_path", path_text(settings.path)});
  auto job = [settings](const rt::CancelToken& cancel) { return load_engine(settings, cancel); };
  const rt::CancelToken cancel;
  EnginePtr engine = co_await frame_.run(cancel, std::move(job), kLoadFailure);
  try {
    co_await mount_initial_adapters(engine);  // a failure leaves the engine loaded
  } catch (...) {
    // The exception is stored rather than passed on, because letting it out would fail the load
    // and lose an engine that is usable. With a null `mount_error` it ends here.
    if (mount_error != nullptr) *mount_error = std::current_exception();
  }
  co_return engine;
}

// Takes the engine as a parameter because it runs before the load has returned it. Adapters are
// mounted in list order and the first failure stops the loop: those before it stay mounted, those
// after it are not tried.
rt::Task<void> LlamaCppProvider::mount_initial_adapters(EnginePtr engine) {
  for (const fs::path& path : options_.base.initial_adapters) {
    std::error_code error;
    if (!fs::exists(path, error)) {
      throw LlamaCppError::adapter_mount("initial adapter path does not exist: " + path_text(path));
    }
    // The path's text is the adapter's name, so this text is what `unmount_adapter` must be given
    // to remove it.
    std::string name = path_text(path);
    {
      // The inner scope releases the read lock before the slow initialisation and before the write
      // lock below, which would otherwise wait for this coroutine's own read lock.
      auto table = co_await adapters_.read();
      if (table->contains(name)) continue;  // listed twice: mounted once
    }
    auto job = [engine, path] { return init_adapter(engine, path); };
    const rt::CancelToken cancel;
    AdapterPtr handle = co_await frame_.run(cancel, std::move(job), kMountFailure);
    // Locked only once the adapter is ready, so other users of the table do not wait for the file
    // to be read.
    auto table = co_await adapters_.write();
    (*table)[name] = AdapterEntry{name, path, std::move(handle), 1.0F};
  }
}

rt::Task<void> LlamaCppProvider::load() { co_await ensure_engine(); }

rt::Task<void> LlamaCppProvider::unload() {
  // Clearing the table is part of unloading: each adapter keeps its engine alive, so entries left
  // behind would hold the model's memory after the unload.
  std::function<rt::Task<void>()> forget_adapters = [this]() -> rt::Task<void> {
    auto table = co_await adapters_.write();
    table->clear();
  };
  co_await frame_.unload(std::move(forget_adapters));
}

rt::Task<bool> LlamaCppProvider::is_loaded() { co_return co_await frame_.is_loaded(); }

rt::Task<std::optional<std::uint64_t>> LlamaCppProvider::memory_bytes() {
  (void)co_await frame_.is_loaded();  // after a load in progress
  // Only looks at the slot and starts no load, so an unloaded model gives nullopt rather than
  // being loaded to be measured.
  auto lease = frame_.slot().try_get();
  if (!lease) co_return std::nullopt;
  co_return engine_memory_bytes(**lease);
}

// Copies handles and scales under the read lock. A later unmount or a mount under the same name
// does not change a generation that already has its snapshot, and the shared handles keep its
// adapters alive.
rt::Task<std::vector<ActiveAdapter>> LlamaCppProvider::snapshot_adapters() {
  auto table = co_await adapters_.read();
  std::vector<ActiveAdapter> snapshot;
  for (const auto& [name, entry] : *table) snapshot.push_back({entry.handle, entry.scale});
  co_return snapshot;
}

rt::Task<InferenceResult> LlamaCppProvider::complete(std::vector<ChatMessageInput> messages, Sampling sampling) {
  EnginePtr engine = co_await ensure_engine();
  std::vector<ActiveAdapter> adapters = co_await snapshot_adapters();
  // Taken last, so a request does not occupy a slot while the model loads. The engine and adapters
  // are already fixed by then: an adapter mounted while the request waits in the queue does not
  // apply to it.
  std::shared_ptr<GenerationSlot> slot = co_await take_slot(generation_slots_);
  // The job owns the slot, so it stays taken for as long as the job exists, whether or not the
  // caller still waits for the result.
  auto job = [engine, messages = std::move(messages), sampling, adapters = std::move(adapters),
              slot = std::move(slot)](const rt::CancelToken& cancel) {
    // The empty `send` makes the generation collect its text into the result.
    return generate(engine, messages, sampling, adapters, GenerationSink{{}, cancel});
  };
  const rt::CancelToken cancel;
  co_return co_await frame_.run(cancel, std::move(job));
}

// Returns at once; loading, queueing and generating happen in the spawned task. The task gets a
// shared pointer to the provider, so the provider outlives its streams even if the caller lets go
// of it.
ChunkReceiver LlamaCppProvider::stream(std::vector<ChatMessageInput> messages, Sampling sampling) {
  auto [sender, receiver] = chunk_channel(kStreamCapacity);
  rt::Runtime* runtime = rt::Runtime::current();
  // A caller outside any runtime has no current one, and its stream runs on the shared runtime.
  rt::JoinHandle<void> task = (runtime != nullptr ? *runtime : rt::Runtime::shared())
                                 .spawn(run_stream(shared_from_this(), std::move(messages), sampling, std::move(sender)));
  // Dropping the stream aborts its task, and with it the generation (within one graph node).
  receiver.own_task(rt::AbortOnDrop(task));
  // The explicit move is needed because `receiver` is a structured binding, which a return
  // statement does not move by itself.
  return std::move(receiver);
}

// Takes the provider as a parameter instead of using `this`: parameters live in the coroutine's
// frame, so the reference lasts until the task ends.
rt::Task<void> LlamaCppProvider::run_stream(std::shared_ptr<LlamaCppProvider> self, std::vector<ChatMessageInput> messages,
                                            Sampling sampling, ChunkSender sender) {
  EnginePtr engine;
  std::vector<ActiveAdapter> adapters;
  try {
    engine = co_await self->ensure_engine();
    adapters = co_await self->snapshot_adapters();
  } catch (const LlamaCppError& error) {
    // No waiting send is needed, because nothing has been put into the channel before this item.
    sender.try_send(error);
    co_return;
  }
  std::shared_ptr<GenerationSlot> slot;
  try {
    slot = co_await take_slot(self->generation_slots_);
  } catch (const LlamaCppError& error) {
    sender.try_send(error);
    co_return;
  }
  auto job = [engine, messages = std::move(messages), sampling, adapters = std::move(adapters), sender,
              slot = std::move(slot)](const rt::CancelToken& cancel) {
    // The same token goes to the send and to the generation, so a cancellation reaches the job
    // whether it is handing over a chunk or decoding. A send that returns false stops the
    // generation without an error.
    const GenerationSink sink{
        [&sender, &cancel](InferenceChunk chunk) { return sender.blocking_send(std::move(chunk), cancel); }, cancel};
    // Failures become items inside the job, where the sender is at hand; the coroutine that awaits
    // the job handles only a cancellation.
    try {
      generate(engine, messages, sampling, adapters, sink);
    } catch (const rt::Cancelled&) {
      // Nobody reads on: the stream was dropped, or the process exits.
    } catch (const LlamaCppError& error) {
      sender.blocking_send(error, cancel);
    } catch (const std::exception& error) {
      // A failed generation ends its stream with an error item, never as a normal end.
      sender.blocking_send(LlamaCppError::inference(std::string("generation failed: ") + error.what()), cancel);
    }
  };
  try {
    const rt::CancelToken cancel;
    co_await self->frame_.run(cancel, std::move(job));
  } catch (const rt::Cancelled&) {
    // Refused at exit: the stream just ends.
  }
}

rt::Task<void> LlamaCppProvider::mount_adapter(fs::path path, std::string name, float scale) {
  EnginePtr engine = co_await ensure_engine();
  std::error_code error;
  if (!fs::exists(path, error)) throw LlamaCppError::adapter_mount("adapter path does not exist: " + path_text(path));
  auto job = [engine, path] { return init_adapter(engine, path); };
  const rt::CancelToken cancel;
  AdapterPtr handle = co_await frame_.run(cancel, std::move(job), kMountFailure);
  // The model may have been unloaded, or unloaded and loaded again, while the job ran. Comparing
  // the engines by identity also refuses a fresh engine of the same file, since the adapter was
  // initialised for the old one.
  auto current = frame_.slot().try_get();
  if (!current || current->engine() != engine) {
    throw LlamaCppError::adapter_mount("the model was unloaded while the adapter was being mounted");
  }
  // Assignment replaces an entry of the same name, so mounting again under a name is how its scale
  // or file is changed.
  auto table = co_await adapters_.write();
  (*table)[name] = AdapterEntry{name, std::move(path), std::move(handle), scale};
}

// Drops only the table's reference, so generations that hold the adapter in their snapshot finish
// with it. An unknown name gives false, and no load is started.
rt::Task<bool> LlamaCppProvider::unmount_adapter(std::string name) {
  auto table = co_await adapters_.write();
  co_return table->erase(name) > 0;
}

rt::Task<std::vector<AdapterEntry>> LlamaCppProvider::adapters() {
  auto table = co_await adapters_.read();
  std::vector<AdapterEntry> entries;
  // Each copy carries the adapter's handle, so a caller that keeps the list also keeps those
  // adapters and their engine alive.
  for (const auto& [name, entry] : *table) entries.push_back(entry);
  co_return entries;
}

}  // namespace ploven::local::llamacpp
