/*
 * Exposes an on-disk model cache to Python, with presence checks that answer directly and
 * downloads that return an awaitable. A download checks its arguments on the calling thread, then
 * runs as a runtime task that shares ownership of the cache record, so it does not depend on the
 * Python object staying alive. If a progress receiver was given, it is wrapped in an engine
 * callback that sends each report back into Python and waits for it to return. The receiver may be
 * a `ProgressCallback` object or a plain callable, and the choice is made once per download. Paths
 * go back to Python as text.
 */
#include "python/model_cache/cache.h"

#include <string>

#include "platform/codec/text.h"
#include "python/abstract_base.h"
#include "python/bind/asyncio.h"
#include "python/method_forms.h"
#include "python/model_cache/error.h"
#include "python/prompts/prompt_values.h"
#include "python/registry.h"

namespace ploven::py {

namespace {

namespace fs = std::filesystem;

// An unchecked cast: `self` must be an instance of the cache class. The methods below reach the
// engine record through it.
Instance<PyModelCache>& cache_instance(PyObject* self) { return *reinterpret_cast<Instance<PyModelCache>*>(self); }

/// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& path) { return codec::utf8_lossy(path.native()); }

// ---- the progress receiver, reached through the road ----

/// The Python `progress` argument of one download, shared by the download and its range tasks.
struct ProgressTarget {
  // Held through a shared pointer to const, so tasks can pass the target around without touching
  // the Python reference count, which needs the interpreter lock.
  Ref object;
  // Decided once in `cache_download`, so a report does not repeat the instance check.
  bool is_progress_callback;  // a ProgressCallback (or subclass): its `on_progress` is called
};

/// One progress report as a call of the road: `object.on_progress(downloaded, total)` or
/// `object(downloaded, total)`; what it returns is dropped.
class ProgressCall final : public PythonCall<std::monostate> {
 public:
  // The counts are stored as plain integers and become Python objects only in `call()`, so a
  // report can be created without the interpreter lock.
  ProgressCall(std::shared_ptr<const ProgressTarget> target, std::uint64_t downloaded, std::optional<std::uint64_t> total)
      : target_(std::move(target)), downloaded_(downloaded), total_(total) {}

  Ref call() override {
    Ref downloaded = to_python(downloaded_);
    // This tests whether a total is present, not its value: an unknown size becomes None, while a
    // known size of zero is passed as 0.
    Ref total = total_ ? to_python(*total_) : none();
    // Both branches give an owned reference, so the callable stays alive through the call.
    // `on_progress` is looked up for each report, which finds a subclass override or else the base
    // no-op.
    Ref callable = target_->is_progress_callback
                       ? Ref::steal(PyObject_GetAttrString(target_->object.get(), "on_progress"))
                       : target_->object.clone();
    if (!callable) throw_python_error();
    // Both arguments are passed by position in every report, even when the total is None, so a
    // plain callable has to accept two. With 512 of 2048 bytes received, the receiver is called as
    // `receiver(512, 2048)`.
    PyObject* args[] = {downloaded.get(), total.get()};
    Ref result = Ref::steal(PyObject_Vectorcall(callable.get(), args, 2, nullptr));
    if (!result) throw_python_error();
    return result;
  }
  // Nothing returned is awaited, so receivers are expected to be plain functions: the body of an
  // `async def` receiver would not run, because its coroutine is dropped.
  bool awaits(PyObject*) override { return false; }
  std::monostate convert(PyObject*) override { return {}; }

 private:
  std::shared_ptr<const ProgressTarget> target_;
  std::uint64_t downloaded_;
  std::optional<std::uint64_t> total_;
};

/// The engine ProgressCallback over a Python receiver. Each report waits for the receiver (so a slow
/// receiver slows the transfer); whatever the receiver raises is discarded.
class PyProgressCallbackAdapter final : public model_cache::ProgressCallback {
 public:
  // The locals are passed in and kept, rather than read at each report, so reports made from
  // different tasks of one download reach Python with the same ones.
  PyProgressCallbackAdapter(Locals locals, std::shared_ptr<const ProgressTarget> target)
      : locals_(std::move(locals)), target_(std::move(target)) {}

  rt::Task<void> on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) override {
    auto call = std::make_unique<ProgressCall>(target_, downloaded, total);
    try {
      // The await is what makes the transfer wait for the receiver. An exception ends only this
      // report; the next one calls the receiver again.
      co_await call_python<std::monostate>(locals_, CallOn::Thread, std::move(call));
    } catch (const std::exception&) {
      // A receiver cannot fail a download.
    }
  }

 private:
  Locals locals_;
  std::shared_ptr<const ProgressTarget> target_;
};

// ---- ModelCache ----

constexpr Signature kNewSignature("ModelCache", {});

// Binding against an empty parameter list exists only to reject arguments; a call such as
// `ModelCache("x")` fails here instead of ignoring the path.
Ref cache_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind_tuple<0>(kNewSignature, args, kwargs);
  return wrap(type, std::make_shared<PyModelCache>(PyModelCache{model_cache::ModelCache::create(), std::nullopt}));
}

constexpr Param kWithDirParams[] = {{"path"}};
constexpr Signature kWithDir("with_dir", kWithDirParams);

// A static method, so there is no `self` or class to use: the result is made from
// `model_cache_type` itself, while the constructor wraps the type it was called on.
Ref cache_with_dir(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(kWithDir, args, nargs, kwnames);
  fs::path path = extract_path(bound[0], {"with_dir", "path"});
  return wrap_model_cache(PyModelCache{model_cache::ModelCache::with_dir(std::move(path)), std::nullopt});
}

// The text is made for Python strings and is lossy: a directory name containing the byte 0xFF
// comes back with U+FFFD in its place, so it no longer names the same directory.
Ref cache_dir(PyObject* self) { return to_python(path_text(cache_instance(self).value->cache.cache_dir())); }

constexpr Param kIsCachedParams[] = {{"repo"}, {"file"}};
constexpr Signature kIsCached("is_cached", kIsCachedParams);

// Runs to completion on the calling thread and returns a bool, not an awaitable. `repo` is
// extracted before `file`, so if both have the wrong type the error is about `repo`.
Ref cache_is_cached(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<2>(kIsCached, args, nargs, kwnames);
  std::string repo = extract_string(bound[0], {"is_cached", "repo"});
  std::string file = extract_string(bound[1], {"is_cached", "file"});
  return to_python_bool(cache_instance(self).value->cache.is_cached(repo, file));
}

// The parameters are taken by value because the coroutine outlives the call that created it;
// references to the caller's strings would dangle. The shared pointer likewise keeps the cache
// record alive if the Python object is released during the download.
rt::Task<std::string> download_body(std::shared_ptr<PyModelCache> cache, std::string repo, std::string file,
                                    std::shared_ptr<const ProgressTarget> target) {
  std::shared_ptr<model_cache::ProgressCallback> callback;
  // `current_locals()` is read here, inside the download's own task, and handed to the adapter for
  // later reports. Without a receiver the callback stays null.
  if (target) callback = std::make_shared<PyProgressCallbackAdapter>(current_locals(), std::move(target));
  fs::path path = co_await cache->cache.download(std::move(repo), std::move(file), std::move(callback), cache->hub);
  co_return path_text(path);
}

constexpr Param kDownloadParams[] = {{"repo"}, {"file"}, {"progress", false}};
constexpr Signature kDownload("download", kDownloadParams);

// Argument errors raise from `download()` itself, before an awaitable exists. Failures of the
// transfer appear only when the result is awaited.
Ref cache_download(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<3>(kDownload, args, nargs, kwnames);
  std::string repo = extract_string(bound[0], {"download", "repo"});
  std::string file = extract_string(bound[1], {"download", "file"});
  std::shared_ptr<const ProgressTarget> target;
  if (bound[2] != nullptr && bound[2] != Py_None) {
    // The instance check can run Python code and fail, returning -1 with an exception pending, so
    // that case is handled before the result is used as a flag.
    int is_callback = PyObject_IsInstance(bound[2], reinterpret_cast<PyObject*>(progress_callback_type.get()));
    if (is_callback < 0) throw_python_error();
    // Takes its own reference to the receiver, since the argument array lends its references only
    // for the duration of this call. An answer of 0 means the object itself will be called.
    target = std::make_shared<ProgressTarget>(ProgressTarget{Ref::borrow(bound[2]), is_callback == 1});
  }
  // The task yields a C++ string, and the second argument turns it into a Python one when the
  // future is resolved.
  return into_future(download_body(cache_instance(self).value, std::move(repo), std::move(file), std::move(target)),
                     [](std::string path) { return to_python(path); });
}

Ref cache_repr(PyObject* self) {
  // The path goes through `debug_quoted`, so it appears as a quoted literal rather than as bare
  // text.
  return to_python("ModelCache(cache_dir=" + codec::debug_quoted(path_text(cache_instance(self).value->cache.cache_dir())) +
                   ")");
}

constexpr const char* kCacheDoc =
    "ModelCache()\n--\n\n"
    "Local cache for ML models downloaded from `HuggingFace` Hub.\n\n"
    "Models are stored under ``{cache_dir}/{repo_id}/{filename}``. Files are\n"
    "downloaded only once; subsequent calls return the cached path immediately.\n\n"
    "Example:\n"
    "```text\n"
    ">>> cache = ModelCache()\n"
    ">>> path = await cache.download(\"bert-base-uncased\", \"config.json\")\n"
    ">>> print(path)\n"
    "```";

// Shared by the docstrings of `is_cached` and `download`. It ends without a newline, so `download`
// adds one before its own `progress` entry.
constexpr const char* kRepoFileArgs =
    "Args:\n"
    "    repo: HuggingFace repo id (e.g. \"bert-base-uncased\").\n"
    "    file: Filename within the repo (e.g. \"config.json\").";

// The two assembled docstrings are statics because the method table keeps the pointers from
// `c_str()`: as local strings they would leave dangling pointers once this function returned. They
// are declared before the spec, whose initializer reads them.
const ClassSpec& cache_spec() {
  static const std::string is_cached_doc = std::string(
                                               "is_cached($self, repo, file)\n--\n\n"
                                               "Check if a file is already present in the cache (without downloading).\n\n") +
                                           kRepoFileArgs;
  static const std::string download_doc = std::string(
                                              "download($self, repo, file, progress=None)\n--\n\n"
                                              "Download a file from HuggingFace Hub if it is not already cached.\n\n"
                                              "Returns the local filesystem path to the cached file as a string.\n\n") +
                                          kRepoFileArgs +
                                          "\n"
                                          "    progress: Optional callable invoked as\n"
                                          "        ``progress(downloaded_bytes: int, total_bytes: int | None)``\n"
                                          "        during the download.";
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<PyModelCache>("ModelCache", kCacheDoc);
    s.slots.push_back(constructor<cache_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<cache_repr>)});
    s.methods = {
        static_method<cache_with_dir>("with_dir",
                                      "with_dir(path)\n--\n\n"
                                      "Create a cache rooted at a specific directory.\n\n"
                                      "The directory does not need to exist yet; it will be created on the\n"
                                      "first download.\n\n"
                                      "Args:\n"
                                      "    path: Filesystem path to use as the cache root."),
        noargs_method<cache_dir>("cache_dir", "cache_dir($self)\n--\n\nThe root cache directory path as a string."),
        method<cache_is_cached>("is_cached", is_cached_doc.c_str()),
        method<cache_download>("download", download_doc.c_str()),
    };
    using namespace stub;
    // These entries describe the signatures for type checkers and are written by hand, apart from
    // the parameter tables used for binding, so a changed parameter must be updated in both
    // places.
    s.stub = {
        constructor({},
                    "Create a cache in the default location.\n\n"
                    "Uses ``$PLOVEN_CACHE_DIR/models`` when ``PLOVEN_CACHE_DIR`` is set; otherwise falls\n"
                    "back to the platform cache directory (e.g. ``~/.cache/ploven/models`` on Linux)."),
        method("with_dir",
               {{"path", union_of({str(), Type{"os.PathLike[builtins.str]", {"os"}}, Type{"pathlib.Path", {"pathlib"}}})}},
               own("ModelCache")),
        method("cache_dir", {}, str()),
        method("is_cached", {{"repo", str()}, {"file", str()}}, boolean()),
        method("download", {{"repo", str()}, {"file", str()}, {"progress", optional(object())}}, awaitable(str())),
        method("__repr__", {}, str()),
    };
    return s;
  }();
  return spec;
}

// ---- ProgressCallback ----

constexpr Param kOnProgressParams[] = {{"downloaded"}, {"total", false}};
// `total` may be omitted when Python code calls the base method, although download reports always
// supply it.
constexpr Signature kOnProgress("on_progress", kOnProgressParams);

// The default does nothing with the counts but still validates them, so `super().on_progress(-1)`
// raises instead of passing silently. The extracted values are discarded; the calls are made only
// for their errors.
Ref progress_on_progress(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<2>(kOnProgress, args, nargs, kwnames);
  extract_u64(bound[0], {"on_progress", "downloaded"});
  // An omitted total and None both mean an unknown size and skip the integer check.
  if (bound[1] != nullptr && bound[1] != Py_None) extract_u64(bound[1], {"on_progress", "total"});
  return none();
}

constexpr const char* kProgressDoc =
    "ProgressCallback()\n--\n\n"
    "Subclassable abstract base mirroring the engine's `ProgressCallback` interface.\n\n"
    "Subclass and override :meth:`on_progress` to receive download progress\n"
    "notifications from :meth:`ModelCache.download`. The default\n"
    "implementation is a no-op so subclasses can ignore total-byte updates\n"
    "they do not care about.\n\n"
    "You may also pass a plain ``Callable[[int, int | None], None]`` to\n"
    "``download(progress=...)`` for the same effect; this ABC simply gives\n"
    "type-checked callers a typed base to inherit from.\n\n"
    "Example:\n"
    "```text\n"
    ">>> class Logger(ProgressCallback):\n"
    "...     def on_progress(self, downloaded, total=None):\n"
    "...         print(f\"{downloaded}/{total}\")\n"
    ">>> await cache.download(\"bert-base-uncased\", \"config.json\", Logger())\n"
    "```";

const ClassSpec& progress_spec() {
  static const ClassSpec spec = [] {
    // Built as a subclassable base whose constructor is the shared argumentless one, the same
    // arrangement `UsageEmitter` uses.
    ClassSpec s = subclassable_base_spec("ProgressCallback", kProgressDoc, &argumentless_base_new);
    s.methods = {method<progress_on_progress>("on_progress",
                                              "on_progress($self, downloaded, total=None)\n--\n\n"
                                              "Called repeatedly during a download with the current byte counts.\n\n"
                                              "Args:\n"
                                              "    downloaded: Bytes received so far.\n"
                                              "    total: Total expected bytes, or ``None`` if the size is unknown.")};
    using namespace stub;
    s.stub = {constructor({}),
              method("on_progress", {{"downloaded", integer()}, {"total", optional(integer())}}, none_type())};
    return s;
  }();
  return spec;
}

}  // namespace

// Both slots sit outside the unnamed namespace because the header declares them extern. That
// declaration is also what lets the functions above use them before this point.
TypeSlot model_cache_type(&cache_spec);
TypeSlot progress_callback_type(&progress_spec);

// Moves the record into new shared ownership, which downloads started from the object then share.
Ref wrap_model_cache(PyModelCache cache) {
  return wrap(model_cache_type.get(), std::make_shared<PyModelCache>(std::move(cache)));
}

void add_model_cache_entries(PyObject* module) {
  module_add_class(module, model_cache_type);
  module_add_class(module, progress_callback_type);
  // Python code catches this type under the attribute name `CacheError`, while the type itself was
  // created with the name `ploven.CacheException`, which is what a traceback shows.
  module_add_exception(module, "CacheError", cache_exception);
}

}  // namespace ploven::py
