// The Python `Memory`: a thin face over the engine store. Each asynchronous method converts its
// arguments at the call, runs one engine operation on the shared runtime and converts the outcome.
#include "memory/memory.h"

#include "platform/error/error.h"
#include "memory/error.h"
#include "python/bind/asyncio.h"
#include "python/convert.h"
#include "python/memory/memory.h"
#include "python/method_forms.h"
#include "python/types/embedding.h"
#include "python/types/record_reader.h"

namespace ploven::py {
namespace {

using MemoryRef = std::shared_ptr<const memory::Memory>;
using MemoryInstance = Instance<const memory::Memory>;

// ---- the embedding model over a Python object ----

// `object.embed(texts)`, awaited when it returns an awaitable; the vectors are the result's
// `embeddings` attribute when it has one (an embedding response), else the result itself: a sequence
// of sequences of floats.
class EmbedCall final : public PythonCall<std::vector<std::vector<float>>> {
 public:
  // Takes a share of the Python object and owns the texts, so both stay alive until the call has
  // run, however long it waits for its turn.
  EmbedCall(std::shared_ptr<const Ref> object, std::vector<std::string> texts)
      : object_(std::move(object)), texts_(std::move(texts)) {}
  Ref call() override {
    Ref texts = to_python_list(texts_);
    // The list is the single positional argument of embed. The "O" format would unpack a tuple
    // into several arguments, but a list is passed as one.
    Ref result = checked(PyObject_CallMethod(object_->get(), "embed", "O", texts.get()));
    return result;
  }
  bool awaits(PyObject* returned) override {
    // The exact coroutine check is a shortcut for the usual async def case; other awaitables are
    // recognised by their __await__ attribute. A plain return value, such as a list from a
    // synchronous embed, matches neither and is converted directly.
    return PyCoro_CheckExact(returned) || PyObject_HasAttrString(returned, "__await__") == 1;
  }
  std::vector<std::vector<float>> convert(PyObject* value) override {
    Ref vectors;
    // Receives the final value, after any awaiting. The attribute is fetched again after the test
    // and that fetch can still fail, hence the checked call.
    if (PyObject_HasAttrString(value, "embeddings") == 1) {
      vectors = checked(PyObject_GetAttrString(value, "embeddings"));
    } else {
      // Borrowing into a Ref lets both branches leave vectors holding its own reference for the
      // conversion below.
      vectors = Ref::borrow(value);
    }
    try {
      return read_from_py<std::vector<std::vector<float>>>(vectors.get());
    } catch (const codec::JsonError& error) {
      // A value of the wrong shape is reported as the caller's mistake, with the operation name
      // embed. Other exceptions pass through this handler untouched.
      throw ServiceError::caller("embed returned no list of vectors: " + error.message(), "embed");
    }
  }

 private:
  std::shared_ptr<const Ref> object_;
  std::vector<std::string> texts_;
};

/// The engine embedding model over a Python object with an `embed` method (a Python `EmbeddingModel`
/// subclass). Holds a strong reference to it; failures are the model layer's errors.
class PythonEmbeddingModel final : public llm::EmbeddingModel {
 public:
  // The model id and dimensions are fixed here, so later changes to the Python object's attributes
  // are not seen by the engine. A dimensions value of 0 means the object gave no usable number.
  PythonEmbeddingModel(std::shared_ptr<const Ref> object, std::string model_id, std::uint32_t dimensions)
      : object_(std::move(object)), model_id_(std::move(model_id)), dimensions_(dimensions) {}
  std::string model_id() const override { return model_id_; }
  std::uint32_t dimensions() const override { return dimensions_; }
  rt::Task<llm::EmbeddingResponse> embed(std::vector<std::string> texts) override {
    // The event loop context is taken before the first suspension and handed to the Python call.
    // Without a running loop there is nowhere to run embed, so the task fails before touching the
    // object.
    Locals locals = current_locals();
    if (!locals) throw ServiceError::caller("no running event loop", "embed");
    llm::EmbeddingResponse response;
    response.model = model_id_;
    try {
      // CallOn::Loop sends the call to the event loop, where user code that awaits other asyncio
      // work can run. The call object gets its own share of object_, while the texts are moved
      // because this frame no longer needs them.
      response.embeddings = co_await call_python<std::vector<std::vector<float>>>(
          std::move(locals), CallOn::Loop, std::make_unique<EmbedCall>(object_, std::move(texts)));
    } catch (const PythonCallError& error) {
      // Errors from the Python call and from the bridge are both turned into ServiceError, so
      // engine code awaiting this model has one error type to handle for either.
      throw ServiceError::caller(error.what(), "embed");
    } catch (const BridgeError& error) {
      throw ServiceError::caller(error.what(), "embed");
    }
    co_return response;
  }

 private:
  std::shared_ptr<const Ref> object_;
  std::string model_id_;
  std::uint32_t dimensions_;
};

// An optional attribute of the embedder: its `model_id` (str) and `dimensions` (int) when it has them.
template <class T, class Extract>
std::optional<T> optional_attribute(PyObject* object, const char* name, Extract extract) {
  // Reads an attribute that may be absent, and gives nullopt instead of raising so that the caller
  // can supply its own fallback with value_or.
  Ref value = Ref::steal(PyObject_GetAttrString(object, name));
  if (!value) {
    // A failed lookup leaves a Python exception set. It must be dealt with before falling back, or
    // later interpreter calls would run with an error pending.
    clear_error_for_fallback();
    return std::nullopt;
  }
  // None and callables count as not given. An embedder that defines dimensions as a method, for
  // example, ends up with 0 and not with a conversion error.
  if (value.get() == Py_None || PyCallable_Check(value.get())) return std::nullopt;
  try {
    return extract(value.get());
  } catch (PythonError&) {
    // A value the extractor refuses also counts as absent, so a badly typed model_id does not stop
    // the store from being built.
    return std::nullopt;
  }
}

// A recognised EmbeddingModel is tried first. Anything else is accepted by shape: it needs a
// callable embed attribute and no particular base class.
llm::EmbeddingModelPtr resolve_embedder(PyObject* object) {
  // An `EmbeddingModel`: its engine model, or the adapter over its Python `embed`.
  if (is_embedding_model(object)) return embedding_model_as_engine(object);
  Ref embed = Ref::steal(PyObject_GetAttrString(object, "embed"));
  // Two cases meet here: embed is missing, with a lookup error pending, or it exists but cannot be
  // called. Both end in the same TypeError naming the embedder argument.
  if (!embed || !PyCallable_Check(embed.get())) {
    clear_error_for_fallback();
    throw_wrong_type({"Memory", "embedder"}, "EmbeddingModel", object);
  }
  // The fallback id also shows up in every response of the adapter, since embed copies model_id_
  // into response.model.
  std::string model_id = optional_attribute<std::string>(object, "model_id", [](PyObject* v) {
                           return extract_string(v, {"Memory", "model_id"});
                         }).value_or("subclass");
  std::uint32_t dimensions = optional_attribute<std::uint32_t>(object, "dimensions", [](PyObject* v) {
                               return extract_u32(v, {"Memory", "dimensions"});
                             }).value_or(0);
  // The adapter needs its own strong reference because object is only borrowed from the argument
  // tuple, which may be gone long before the store is.
  return std::make_shared<PythonEmbeddingModel>(std::make_shared<const Ref>(Ref::borrow(object)), std::move(model_id),
                                                dimensions);
}

// ---- the class ----

MemoryRef memory_of(PyObject* self) { return reinterpret_cast<MemoryInstance*>(self)->value; }

// Both arguments are required. The embedder is resolved before the backend, so when both are wrong
// the error is about the embedder.
Ref new_memory(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {{"embedder"}, {"backend"}};
  static constexpr Signature signature("Memory", params);
  const Bound<2> bound = bind_tuple<2>(signature, args, kwargs);
  llm::EmbeddingModelPtr embedder = resolve_embedder(bound[0]);
  memory::MemoryBackendPtr backend = extract_memory_backend(bound[1]);
  return wrap(type, MemoryRef(memory::Memory::create(std::move(embedder), std::move(backend))));
}

Ref local(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"backend"}};
  static constexpr Signature signature("local", params);
  const Bound<1> bound = bind<1>(signature, args, nargs, kwnames);
  // Wraps in the Memory type itself, whereas new_memory wraps in the type being constructed.
  // Calling local through a Python subclass therefore gives a plain Memory.
  return wrap(memory_type.get(), MemoryRef(memory::Memory::local(extract_memory_backend(bound[0]))));
}

codec::Json metadata_argument(PyObject* value) {
  // A null pointer means the argument was left out. Omitted metadata and an explicit None both
  // become JSON null, so the engine cannot tell them apart.
  if (value == nullptr || value == Py_None) return nullptr;
  return py_to_json(value);
}

Ref ids_to_python(std::vector<std::string> ids) { return to_python_list(ids); }

Ref results_to_python(std::vector<memory::MemoryResult> results) {
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(results.size())));
  for (std::size_t i = 0; i < results.size(); ++i) {
    // PyList_SET_ITEM steals the reference, so release gives up ownership to the list; keeping it
    // would free the record twice. If wrapping throws part way, the unfilled slots are still null,
    // which list deallocation accepts.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), wrap_memory_result(std::move(results[i])).release());
  }
  return list;
}

// Adds one entry as a batch of one, so it shares the engine call with add_many. Conversion errors
// are raised at the call itself, not through the returned awaitable.
Ref add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"id"}, {"text"}, {"metadata", false}};
  static constexpr Signature signature("add", params);
  const Bound<3> bound = bind<3>(signature, args, nargs, kwnames);
  memory::MemoryEntry entry;
  entry.id = extract_string(bound[0], {"add", "id"});
  entry.text = extract_string(bound[1], {"add", "text"});
  entry.metadata = metadata_argument(bound[2]);
  // The loop is required only after the arguments are converted, so a bad argument is reported
  // first, and before store->add, so no engine task is made when no loop can await its result.
  require_awaitable_loop();
  const MemoryRef store = memory_of(self);
  std::vector<memory::MemoryEntry> entries;
  entries.push_back(std::move(entry));
  // The shared pointer travels with the task, which keeps the store alive until the operation ends
  // even if the Python Memory object is dropped in the meantime.
  return into_future(holding(store, store->add(std::move(entries))), [](std::vector<std::string> ids) {
    // One entry should give one id; the empty string covers an empty list, where front would be
    // undefined behaviour.
    return ids.empty() ? to_python(std::string_view()) : to_python(ids.front());
  });
}

// A dict item of `add_many`: read from the dict's own storage (an overridden `__getitem__` is not
// called).
memory::MemoryEntry entry_from_dict(PyObject* item) {
  // PyDict_Check accepts dict subclasses too, but other mapping types are refused.
  if (!PyDict_Check(item)) {
    raise(PyExc_TypeError, "each entry must be a dict");
    throw_python_error();
  }
  memory::MemoryEntry entry;
  // The pointers from PyDict_GetItemString are borrowed from the dict, so they are not released
  // here. The strings are copied into entry, which does not depend on the dict afterwards.
  PyObject* text = PyDict_GetItemString(item, "text");
  if (text == nullptr) {
    // An exception already pending is passed on as it is and takes precedence over the missing-key
    // message.
    if (PyErr_Occurred()) throw_python_error();
    raise(PyExc_TypeError, "each entry must have a 'text' key");
    throw_python_error();
  }
  entry.text = extract_string(text, {"add_many", "text"});
  // Without an id key, entry.id stays empty, which asks the store to generate one. Without a
  // metadata key, the entry keeps its default metadata.
  if (PyObject* id = PyDict_GetItemString(item, "id")) entry.id = extract_string(id, {"add_many", "id"});
  if (PyObject* metadata = PyDict_GetItemString(item, "metadata")) entry.metadata = metadata_argument(metadata);
  return entry;
}

Ref add_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"entries"}};
  static constexpr Signature signature("add_many", params);
  const Bound<1> bound = bind<1>(signature, args, nargs, kwnames);
  std::vector<memory::MemoryEntry> entries;
  // Every item is converted before the store is touched, so one bad entry raises at the call and
  // none of the batch is added.
  for (const Ref& item : extract_sequence(bound[0], {"add_many", "entries"})) entries.push_back(entry_from_dict(item.get()));
  require_awaitable_loop();
  const MemoryRef store = memory_of(self);
  return into_future(holding(store, store->add(std::move(entries))), &ids_to_python);
}

// Both searches share one parameter list. The two signatures differ in name alone, which is what
// signature.function() puts in argument errors.
constexpr Param kSearchParams[] = {{"query"}, {"limit", false}, {"metadata_filter", false}};
constexpr Signature kSearchSignature("search", kSearchParams);
constexpr Signature kSearchLocalSignature("search_local", kSearchParams);

using SearchMethod = rt::Task<std::vector<memory::MemoryResult>> (memory::Memory::*)(
    std::string query, std::uint64_t limit, std::optional<codec::Json> metadata_filter) const;

// `search` and `search_local`: (query, limit=5, metadata_filter=None), run by `method` of the store.
Ref run_search(const Signature& signature, SearchMethod method, PyObject* self, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<3> bound = bind<3>(signature, args, nargs, kwnames);
  std::string query = extract_string(bound[0], {signature.function(), "query"});
  std::uint64_t limit = 5;
  // The default of 5 applies when limit is left out. An explicit None is handed to extract_u64
  // like any other value, unlike metadata_filter, where None means no filter.
  if (bound[1] != nullptr) limit = extract_u64(bound[1], {signature.function(), "limit"});
  std::optional<codec::Json> filter;
  // None leaves the optional empty. Converting it would give an engaged optional holding JSON
  // null, which is a filter value and not the absence of one.
  if (bound[2] != nullptr && bound[2] != Py_None) filter = py_to_json(bound[2]);
  require_awaitable_loop();
  const MemoryRef store = memory_of(self);
  // The parentheses around the member pointer expression are needed because a call binds tighter
  // than .*; the expression dereferences the shared pointer, then selects search or search_local.
  return into_future(holding(store, (*store.*method)(std::move(query), limit, std::move(filter))),
                     &results_to_python);
}

Ref search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_search(kSearchSignature, &memory::Memory::search, self, args, nargs, kwnames);
}

Ref search_local(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_search(kSearchLocalSignature, &memory::Memory::search_local, self, args, nargs, kwnames);
}

constexpr Param kIdParam[] = {{"id"}};
// These two take the same single id. The second is published as delete, but its function is called
// remove because delete is a C++ keyword.
constexpr Signature kGetSignature("get", kIdParam);
constexpr Signature kDeleteSignature("delete", kIdParam);

Ref get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string id = extract_string(bind<1>(kGetSignature, args, nargs, kwnames)[0], {"get", "id"});
  require_awaitable_loop();
  const MemoryRef store = memory_of(self);
  // An unknown id resolves to None and not to an exception. A found entry becomes a dict of id,
  // text and metadata; its hashes and bands are left out.
  return into_future(holding(store, store->get(std::move(id))), [](std::optional<memory::StoredEntry> entry) {
    if (!entry) return none();
    Ref dict = checked(PyDict_New());
    // PyDict_SetItemString takes its own reference, so value is free to drop its reference when
    // the lambda returns.
    auto set = [&](const char* key, Ref value) {
      if (PyDict_SetItemString(dict.get(), key, value.get()) != 0) throw_python_error();
    };
    set("id", to_python(entry->id));
    set("text", to_python(entry->text));
    set("metadata", json_to_py(entry->metadata, Trust::Untrusted));
    return dict;
  });
}

Ref remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string id = extract_string(bind<1>(kDeleteSignature, args, nargs, kwnames)[0], {"delete", "id"});
  require_awaitable_loop();
  const MemoryRef store = memory_of(self);
  // Resolves to the engine's own answer, so the caller learns from the bool whether an entry was
  // removed.
  return into_future(holding(store, store->remove(std::move(id))), [](bool removed) { return to_python_bool(removed); });
}

Ref count(PyObject* self) {
  require_awaitable_loop();
  const MemoryRef store = memory_of(self);
  return into_future(holding(store, store->len()), [](std::uint64_t n) { return to_python(n); });
}

// A fixed text: the entry count would need an asynchronous engine call, which repr cannot wait
// for.
PyObject* memory_repr(PyObject*) { return PyUnicode_FromString("Memory(...)"); }

constexpr const char* kDoc =
    "Memory(embedder, backend)\n--\n\n"
    "A memory store with optional embedding-based semantic search.\n\n"
    "Built with an embedding model, ``search`` compares embedding hashes (ELID and a\n"
    "128-bit SimHash, pre-filtered by band keys) and ``search_local`` compares text\n"
    "SimHashes. ``Memory.local(backend)`` builds a store without a model, where only\n"
    "``search_local`` works. Entries keep their hashes, never their embeddings.\n\n"
    "Example:\n"
    "```text\n"
    ">>> memory = Memory.local(InMemoryBackend())\n"
    ">>> await memory.add(\"doc1\", \"Paris is the capital of France\", {\"topic\": \"geo\"})\n"
    ">>> results = await memory.search_local(\"capital of France\", limit=3)\n"
    "```";

// The description is built once, on first use, and the same object is returned from then on. C++
// guarantees that the initialisation of such a local static runs a single time.
const ClassSpec& memory_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<const memory::Memory>("Memory", kDoc);
    s.slots.push_back(constructor<new_memory>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&memory_repr)});
    s.methods = {
        static_method<local>("local",
                             "local(backend)\n--\n\nCreate a Memory in local-only mode (no embedding model)."),
        method<add>("add", "add($self, id, text, metadata=None)\n--\n\nAdd a document to the memory store.\n\n"
                           "An empty ``id`` lets the store generate one; resolves to the id used."),
        method<add_many>("add_many",
                         "add_many($self, entries)\n--\n\n"
                         "Add multiple documents to the memory store in a single batch.\n\n"
                         "Each entry is a dict with ``text`` and optional ``id`` and ``metadata``."),
        method<search>("search", "search($self, query, limit=5, metadata_filter=None)\n--\n\n"
                                 "Semantic search using the configured embedding model."),
        method<search_local>("search_local", "search_local($self, query, limit=5, metadata_filter=None)\n--\n\n"
                                             "Local SimHash-based search (no embedding model required)."),
        method<get>("get", "get($self, id)\n--\n\nRetrieve a single entry by its id."),
        method<remove>("delete", "delete($self, id)\n--\n\nDelete a document by its id."),
        noargs_method<count>("count", "count($self)\n--\n\nReturn the number of documents in the store."),
    };
    using namespace stub;
    // Shared by the search and search_local stubs. The stub list below restates names and types
    // from the Param arrays and docstrings, so a changed signature must be updated here too.
    const Type results = awaitable(list(own("MemoryResult")));
    s.stub = {constructor({{"embedder", object()}, {"backend", object()}}),
              method("local", {{"backend", object()}}, own("Memory")),
              method("add", {{"id", str()}, {"text", str()}, {"metadata", object()}}, awaitable(str())),
              method("add_many", {{"entries", sequence(dict(str(), any()))}}, awaitable(list(str()))),
              method("search", {{"query", str()}, {"limit", integer()}, {"metadata_filter", object()}}, results),
              method("search_local", {{"query", str()}, {"limit", integer()}, {"metadata_filter", object()}}, results),
              method("get", {{"id", str()}}, awaitable(optional(dict(str(), any())))),
              method("delete", {{"id", str()}}, awaitable(boolean())),
              method("count", {}, awaitable(integer()))};
    return s;
  }();
  return spec;
}

}  // namespace

// Defined outside the unnamed namespace because memory.h declares it extern, for use by local
// above and by the module registration.
TypeSlot memory_type(&memory_spec);

}  // namespace ploven::py
