// The subclassable bases `MemoryBackend` and `MemoryStore`, and the engine backend over an instance of
// a `MemoryBackend` subclass: each operation calls the Python method of its name through the road into
// Python (python/bind/asyncio.h), awaits the coroutine on the caller's event loop and converts the
// outcome.
#include "memory/error.h"
#include "python/abstract_base.h"
#include "python/bind/asyncio.h"
#include "python/convert.h"
#include "python/memory/memory.h"
#include "python/types/record_reader.h"

namespace ploven::py {
namespace {

// ---- the MemoryBackend base ----

constexpr Param kEntryParam[] = {{"_entry"}};
// The signatures and messages have static storage because the refusing method templates take them
// as template arguments, so one template body serves several methods.
constexpr Signature kPutSignature("put", kEntryParam);
constexpr Param kIdParam[] = {{"_id"}};
constexpr Signature kGetSignature("get", kIdParam);
constexpr Signature kDeleteSignature("delete", kIdParam);
constexpr Param kBandsParams[] = {{"_bands"}, {"_limit"}};
constexpr Signature kSearchByBandsSignature("search_by_bands", kBandsParams);

constexpr char kPutMessage[] = "subclass must override put()";
// This text and those for `delete` and `len` name no class, so the `MemoryStore` methods of the
// same names reuse them.
constexpr char kGetMessage[] = "subclass must override get()";
constexpr char kDeleteMessage[] = "subclass must override delete()";
constexpr char kListMessage[] = "subclass must override list()";
constexpr char kLenMessage[] = "subclass must override len()";

// Checks the arguments before refusing, so a call with a missing or badly typed argument reports
// that mistake and a well-formed call reports the missing override. The extracted values are
// dropped. The refusal is raised by the call itself, before there is anything to await.
Ref base_search_by_bands(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kSearchByBandsSignature, args, nargs, kwnames);
  extract_string_list(bound[0], {"search_by_bands", "_bands"});
  extract_u64(bound[1], {"search_by_bands", "_limit"});
  throw_not_overridden("subclass must override search_by_bands()");
}

constexpr const char* kBackendDoc =
    "MemoryBackend()\n--\n\n"
    "Base class for custom memory storage backends.\n\n"
    "Subclass and override all methods to implement a custom backend\n"
    "(e.g. PostgreSQL, DynamoDB, SQLite). Every method must be ``async``.\n\n"
    "Example:\n"
    "```text\n"
    ">>> class DictBackend(MemoryBackend):\n"
    "...     def __init__(self):\n"
    "...         super().__init__()\n"
    "...         self.entries = {}\n"
    "...     async def put(self, entry): self.entries[entry[\"id\"]] = entry\n"
    "...     async def get(self, id): return self.entries.get(id)\n"
    "...     async def delete(self, id): return self.entries.pop(id, None) is not None\n"
    "...     async def list(self): return list(self.entries.values())\n"
    "...     async def len(self): return len(self.entries)\n"
    "...     async def search_by_bands(self, bands, limit): return []\n"
    "```";

const ClassSpec& backend_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = subclassable_base_spec("MemoryBackend", kBackendDoc, &argumentless_base_new);
    s.methods = {
        method<refuse_with_any_argument<kPutSignature, kPutMessage>>("put",
                                                                     "put($self, _entry)\n--\n\nStore an entry."),
        method<refuse_text_call<kGetSignature, kGetMessage>>("get", "get($self, _id)\n--\n\nRetrieve an entry by ID."),
        method<refuse_text_call<kDeleteSignature, kDeleteMessage>>("delete",
                                                                   "delete($self, _id)\n--\n\nDelete an entry by ID."),
        noargs_method<refuse_without_arguments<kListMessage>>("list", "list($self)\n--\n\nList all entries."),
        noargs_method<refuse_without_arguments<kLenMessage>>("len", "len($self)\n--\n\nReturn the number of entries."),
        method<base_search_by_bands>("search_by_bands",
                                     "search_by_bands($self, _bands, _limit)\n--\n\nSearch by SimHash bands."),
    };
    using namespace stub;
    // The contract a subclass fulfils with `async def` methods; the base methods only refuse.
    const Type entry = dict(str(), any());
    // The stubs show what an override must resolve to. The adapter below converts results by the
    // same shapes: `get` may give None, `delete` a truth value, `len` an integer.
    s.stub = {constructor({}),
              method("put", {{"_entry", dict(str(), any())}}, awaitable(none_type())),
              method("get", {{"_id", str()}}, awaitable(optional(entry))),
              method("delete", {{"_id", str()}}, awaitable(boolean())),
              method("list", {}, awaitable(list(entry))),
              method("len", {}, awaitable(integer())),
              method("search_by_bands", {{"_bands", sequence(str())}, {"_limit", integer()}}, awaitable(list(entry)))};
    return s;
  }();
  return spec;
}

// ---- the MemoryStore base ----

constexpr Param kAddParam[] = {{"entries"}};
constexpr Signature kAddSignature("add", kAddParam);
// `limit` and `metadata_filter` may be left out, in which case their bound entries are null.
constexpr Param kSearchParams[] = {{"query"}, {"limit", false}, {"metadata_filter", false}};
constexpr Signature kSearchSignature("search", kSearchParams);
constexpr Signature kSearchLocalSignature("search_local", kSearchParams);
constexpr Param kStoreIdParam[] = {{"id"}};
constexpr Signature kStoreGetSignature("get", kStoreIdParam);
constexpr Signature kStoreDeleteSignature("delete", kStoreIdParam);

constexpr char kAddMessage[] = "subclass must override add()";

// Shared by both searches. The signature is a template argument so that binding and the error
// texts name the method actually called. `metadata_filter` is bound but its type is not checked.
template <const Signature& Sig>
void check_search_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<3> bound = bind<3>(Sig, args, nargs, kwnames);
  extract_string_view(bound[0], {Sig.function(), "query"});
  // An omitted limit is null and must not reach the extractor. The documented default of 5 is not
  // filled in here, since both callers refuse right after the check.
  if (bound[1] != nullptr) extract_u64(bound[1], {Sig.function(), "limit"});
}

Ref store_search(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  check_search_arguments<kSearchSignature>(args, nargs, kwnames);
  throw_not_overridden("subclass must override search()");
}

Ref store_search_local(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  check_search_arguments<kSearchLocalSignature>(args, nargs, kwnames);
  throw_not_overridden("subclass must override search_local()");
}

constexpr const char* kStoreDoc =
    "MemoryStore()\n--\n\n"
    "Mirrors the engine's ``MemoryStore`` interface: the user-facing surface that a fully built\n"
    "memory system satisfies (embedding, ELID encoding, search, persistence). The shipped\n"
    "concrete implementation lives behind ``Memory``; this class exists so callers can\n"
    "document the surface that custom orchestrators must satisfy when composing memory\n"
    "subsystems (a router that fans out across several stores, a wrapper that adds caching).\n\n"
    "Override every coroutine method: the defaults raise ``NotImplementedError``.\n\n"
    "Example:\n"
    "```text\n"
    ">>> class CachingStore(MemoryStore):\n"
    "...     def __init__(self, inner: Memory, cache: dict):\n"
    "...         self.inner, self.cache = inner, cache\n"
    "...     async def add(self, entries): ...\n"
    "...     async def search(self, query, limit, metadata_filter=None): ...\n"
    "...     async def search_local(self, query, limit, metadata_filter=None): ...\n"
    "...     async def get(self, id): ...\n"
    "...     async def delete(self, id): ...\n"
    "...     async def len(self): ...\n"
    "```";

const ClassSpec& store_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = subclassable_base_spec("MemoryStore", kStoreDoc, &argumentless_base_new);
    s.methods = {
        method<refuse_with_any_argument<kAddSignature, kAddMessage>>(
            "add",
            "add($self, entries)\n--\n\nAdd one or more entries to the store.\n\n"
            "An override returns a coroutine resolving to the list of stored ids."),
        method<store_search>("search",
                             "search($self, query, limit=5, metadata_filter=None)\n--\n\n"
                             "Semantic search using the configured embedding model.\n\n"
                             "An override returns a coroutine resolving to a list of ``MemoryResult``;\n"
                             "implementations without an embedding model should raise an error."),
        method<store_search_local>("search_local",
                                   "search_local($self, query, limit=5, metadata_filter=None)\n--\n\n"
                                   "Local SimHash-based search (no embedding model required).\n\n"
                                   "An override returns a coroutine resolving to a list of ``MemoryResult``."),
        method<refuse_text_call<kStoreGetSignature, kGetMessage>>(
            "get",
            "get($self, id)\n--\n\nRetrieve a single entry by id.\n\n"
            "An override returns a coroutine resolving to a dict, or None."),
        method<refuse_text_call<kStoreDeleteSignature, kDeleteMessage>>(
            "delete",
            "delete($self, id)\n--\n\nDelete an entry by id.\n\n"
            "An override returns a coroutine resolving to a bool."),
        noargs_method<refuse_without_arguments<kLenMessage>>("len",
                                                             "len($self)\n--\n\nReturn the number of entries.\n\n"
                                                             "An override returns a coroutine resolving to an int."),
    };
    using namespace stub;
    // Both searches resolve to the same type, so they share this one value.
    const Type results = awaitable(list(own("MemoryResult")));
    s.stub = {constructor({}),
              method("add", {{"entries", object()}}, awaitable(list(str()))),
              method("search", {{"query", str()}, {"limit", integer()}, {"metadata_filter", object()}}, results),
              method("search_local", {{"query", str()}, {"limit", integer()}, {"metadata_filter", object()}}, results),
              method("get", {{"id", str()}}, awaitable(optional(dict(str(), any())))),
              method("delete", {{"id", str()}}, awaitable(boolean())),
              method("len", {}, awaitable(integer()))};
    return s;
  }();
  return spec;
}

// ---- the engine backend over a Python subclass ----

using Object = std::shared_ptr<const Ref>;

// The entry as the dict a Python `put` receives: seven keys in order, metadata as plain values.
Ref entry_dict(const memory::StoredEntry& entry) {
  // Key order follows the calls below, since a Python dict keeps insertion order.
  Ref dict = checked(PyDict_New());
  auto set = [&](const char* key, Ref value) {
    // The dict takes its own reference, so `value` can release its one when the lambda returns.
    if (PyDict_SetItemString(dict.get(), key, value.get()) != 0) throw_python_error();
  };
  // An absent text becomes None under its key rather than a missing key, so an override can index
  // `entry["elid"]` without testing for it.
  auto optional_text = [](const std::optional<std::string>& text) { return text ? to_python(*text) : none(); };
  set("id", to_python(entry.id));
  set("text", to_python(entry.text));
  set("elid", optional_text(entry.elid));
  set("simhash_hex", optional_text(entry.simhash_hex));
  set("text_simhash", to_python(entry.text_simhash));
  set("bands", to_python_list(entry.bands));
  set("metadata", json_to_py(entry.metadata, Trust::Untrusted, WideUnsigned::AsInt));
  return dict;
}

// Elements are pushed one by one because an initializer list would copy each `Ref` instead of
// moving it. A null second argument is left out, so the one-argument calls get a list of one.
std::vector<Ref> refs(Ref a, Ref b = nullptr) {
  std::vector<Ref> out;
  out.push_back(std::move(a));
  if (b) out.push_back(std::move(b));
  return out;
}

// Calls one method of the Python object with positional arguments; awaits whatever it returns.
template <class T>
class MethodCall : public PythonCall<T> {
 public:
  // The name is kept as a bare pointer, so it must outlive the call; the callers in this file pass
  // string literals.
  MethodCall(Object object, const char* name) : object_(std::move(object)), name_(name) {}

  Ref call() override {
    // Holds the references while `args` carries borrowed pointers to the same objects; it has to
    // live until the method call returns.
    std::vector<Ref> owned = arguments();
    std::vector<PyObject*> args;
    // The receiver goes first, as the vectorcall method protocol expects.
    args.push_back(object_->get());
    for (const Ref& a : owned) args.push_back(a.get());
    Ref method_name = to_python(std::string_view(name_));
    // The count includes the receiver: `list` passes 1, `put` 2 and `search_by_bands` 3. The
    // offset flag lets Python change the first array slot for the duration of the call, which is
    // fine because `args` is a local array used once.
    Ref result = checked(PyObject_VectorcallMethod(method_name.get(), args.data(),
                                                      args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return result;
  }
  // Whatever the method returned is awaited: a value that is not awaitable fails as `await` would.
  bool awaits(PyObject*) override { return true; }

 protected:
  // Runs from within `call`, so C++ values become Python objects at that point and the
  // constructors of the derived calls hold plain C++ data. The default suits `list` and `len`,
  // which take no arguments.
  virtual std::vector<Ref> arguments() { return {}; }
  const char* name() const { return name_; }

  // A refusal of the record readers, with the operation's prefix.
  [[noreturn]] void refuse(const codec::JsonError& error) const {
    throw memory::MemoryError::backend("failed to depythonize " + std::string(name_) + " result: " + error.message());
  }

 private:
  Object object_;
  const char* name_;
};

class PutCall final : public MethodCall<std::monostate> {
 public:
  PutCall(Object object, memory::StoredEntry entry) : MethodCall(std::move(object), "put"), entry_(std::move(entry)) {}
  // Whatever an override of `put` resolves to is ignored; `std::monostate` stands for having no
  // value.
  std::monostate convert(PyObject*) override { return {}; }

 private:
  // Building the dict can fail on the entry's content. This happens before the method is invoked,
  // so the override never sees a partly built entry.
  std::vector<Ref> arguments() override {
    try {
      return refs(entry_dict(entry_));
    } catch (PythonError& error) {
      // Replaces the original error with a ValueError that keeps its text and says which step
      // failed.
      raise(PyExc_ValueError, "failed to pythonize StoredEntry: " + std::string(error.what()));
      throw_python_error();
    }
  }
  memory::StoredEntry entry_;
};

class IdCall : public MethodCall<std::optional<memory::StoredEntry>> {
 public:
  IdCall(Object object, std::string id) : MethodCall(std::move(object), "get"), id_(std::move(id)) {}
  std::optional<memory::StoredEntry> convert(PyObject* value) override {
    // None means that no such entry exists, and it must be tested first because it is not a
    // readable record.
    if (value == Py_None) return std::nullopt;
    try {
      return read_from_py<memory::StoredEntry>(value);
    } catch (const codec::JsonError& error) {
      // Does not return, so no path leaves the function without a value.
      refuse(error);
    }
  }

 private:
  std::vector<Ref> arguments() override { return refs(to_python(id_)); }
  std::string id_;
};

class DeleteCall final : public MethodCall<bool> {
 public:
  DeleteCall(Object object, std::string id) : MethodCall(std::move(object), "delete"), id_(std::move(id)) {}
  bool convert(PyObject* value) override {
    // Judged by truth value rather than by type: an override that resolves to 1 reports a
    // deletion, and one that falls off its end resolves to None and reports false. A negative
    // result means that the truth test itself raised.
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) throw_python_error();
    return truth == 1;
  }

 private:
  std::vector<Ref> arguments() override { return refs(to_python(id_)); }
  std::string id_;
};

// The method name is a parameter because `SearchCall` reuses this conversion for its own result.
class ListCall : public MethodCall<std::vector<memory::StoredEntry>> {
 public:
  ListCall(Object object, const char* name) : MethodCall(std::move(object), name) {}
  std::vector<memory::StoredEntry> convert(PyObject* value) override {
    try {
      // The list is read as a whole, so one unreadable entry fails the operation instead of being
      // skipped.
      return read_from_py<std::vector<memory::StoredEntry>>(value);
    } catch (const codec::JsonError& error) {
      refuse(error);
    }
  }
};

// Hands the limit to the Python method and leaves it to honour it: the inherited conversion does
// not trim, so a longer list reaches the engine in full.
class SearchCall final : public ListCall {
 public:
  SearchCall(Object object, std::vector<std::string> bands, std::uint64_t limit)
      : ListCall(std::move(object), "search_by_bands"), bands_(std::move(bands)), limit_(limit) {}

 private:
  std::vector<Ref> arguments() override { return refs(to_python_list(bands_), to_python(limit_)); }
  std::vector<std::string> bands_;
  std::uint64_t limit_;
};

class LenCall final : public MethodCall<std::uint64_t> {
 public:
  explicit LenCall(Object object) : MethodCall(std::move(object), "len") {}
  std::uint64_t convert(PyObject* value) override {
    // Accepts an int or an object with `__index__`; a float such as 3.0 raises TypeError instead
    // of being rounded.
    Ref index = checked(PyNumber_Index(value));
    const unsigned long long count = PyLong_AsUnsignedLongLong(index.get());
    // The marker value is also a valid count, 18446744073709551615, so the error state decides
    // between them. A negative Python int sets OverflowError and fails here.
    if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
    return count;
  }
};

// Makes one call through the road and words its failures as the backend's errors.
template <class T>
rt::Task<T> forward(const char* operation, std::unique_ptr<PythonCall<T>> call) {
  // The copy lives in the coroutine frame, so the name is still there when an error is worded
  // after the suspension.
  const std::string op(operation);
  // Finds the caller's event loop before anything is called. Without one there is nowhere to run
  // the coroutine, so the operation fails before Python code is entered.
  Locals locals = current_locals();
  if (!locals) throw memory::MemoryError::backend(op + " dispatch failed: RuntimeError: no running event loop");
  try {
    // The await stays inside the try block; returning the inner task without awaiting it would let
    // its errors pass by the handlers below.
    co_return co_await call_python<T>(std::move(locals), CallOn::Loop, std::move(call));
  } catch (const PythonCallError& error) {
    switch (error.stage()) {
      // The stage tells where the method failed. A plain `def put` that raises at once gives "put
      // dispatch failed: ...", while an `async def put` raises when its coroutine runs and gives
      // "put raised: ...".
      case PythonCallError::Stage::Call: throw memory::MemoryError::backend(op + " dispatch failed: " + error.what());
      case PythonCallError::Stage::Schedule:
      case PythonCallError::Stage::Await: throw memory::MemoryError::backend(op + " raised: " + error.what());
      case PythonCallError::Stage::Convert:
        throw memory::MemoryError::backend("failed to depythonize " + op + " result: " + error.what());
    }
    // Reached only for a stage value that the switch does not name; the error then goes on
    // unchanged.
    throw;
  } catch (const BridgeError& error) {
    // A failure of the bridge itself gets the same wording as a failed call.
    throw memory::MemoryError::backend(op + " dispatch failed: " + error.what());
  }
}

/// The engine `MemoryBackend` over a Python object: holds a strong reference to it (released on any
/// thread through the queue of pending releases); no lock of its own.
class PyMemoryBackendAdapter final : public memory::MemoryBackend {
 public:
  explicit PyMemoryBackendAdapter(Object object) : object_(std::move(object)) {}

  // A coroutine of its own, unlike the other operations, because it has to drop the
  // `std::monostate` to give a task without a value.
  rt::Task<void> put(memory::StoredEntry entry) override {
    co_await forward<std::monostate>("put", std::make_unique<PutCall>(object_, std::move(entry)));
  }
  rt::Task<std::optional<memory::StoredEntry>> get(std::string id) override {
    // The call object takes its own share of the Python object, so an operation under way keeps
    // that object alive even if the adapter is destroyed first.
    return forward<std::optional<memory::StoredEntry>>("get", std::make_unique<IdCall>(object_, std::move(id)));
  }
  rt::Task<bool> remove(std::string id) override {
    // The engine's `remove` is Python's `delete`, a name C++ reserves; error texts use the Python
    // name.
    return forward<bool>("delete", std::make_unique<DeleteCall>(object_, std::move(id)));
  }
  rt::Task<std::vector<memory::StoredEntry>> list() override {
    return forward<std::vector<memory::StoredEntry>>("list", std::make_unique<ListCall>(object_, "list"));
  }
  rt::Task<std::uint64_t> len() override { return forward<std::uint64_t>("len", std::make_unique<LenCall>(object_)); }
  rt::Task<std::vector<memory::StoredEntry>> search_by_bands(std::vector<std::string> bands,
                                                             std::uint64_t limit) override {
    return forward<std::vector<memory::StoredEntry>>(
        "search_by_bands", std::make_unique<SearchCall>(object_, std::move(bands), limit));
  }

 private:
  // Shared through a C++ pointer, so handing it to a call changes a C++ count and leaves the
  // Python reference count alone.
  Object object_;
};

}  // namespace

// Defined outside the unnamed namespace because backends.cpp uses both types, to register them and
// to recognise subclasses of `MemoryBackend`.
TypeSlot memory_backend_type(&backend_spec);
TypeSlot memory_store_type(&store_spec);

// Does not check the type: `extract_memory_backend` has already established that the object is a
// `MemoryBackend`. Nor does it check for overrides, so a method the subclass left out shows up
// when that operation is first called.
memory::MemoryBackendPtr python_memory_backend(PyObject* object) {
  return std::make_shared<PyMemoryBackendAdapter>(std::make_shared<const Ref>(Ref::borrow(object)));
}

}  // namespace ploven::py
