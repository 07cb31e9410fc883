// `ContentStore`: the Python class through which a program registers content with a content store and
// turns the handle it got back into a media source, bytes, a byte stream or metadata. An instance wraps
// one engine store made by a factory, or nothing (the base of a Python subclass that overrides the
// methods itself). Every I/O method returns an awaitable; the engine operation runs on the shared runtime
// and holds its own reference to the store.

#include <string>

#include "llm/content/stores/file_services.h"
#include "llm/content/stores/in_memory.h"
#include "llm/content/stores/local_file.h"
#include "llm/content/stores/remote.h"
#include "llm/types/media_source_codec.h"
#include "platform/codec/record_write.h"
#include "platform/codec/text.h"
#include "python/abstract_base.h"
#include "python/argument_checks.h"
#include "python/bind/asyncio.h"
#include "python/byte_input.h"
#include "python/content/content.h"
#include "python/content/custom_store.h"
#include "python/dict_items.h"
#include "python/method_forms.h"

namespace ploven::py {

namespace {

using llm::ContentHandle;
using llm::content::ContentBody;
using llm::content::ContentHint;
using llm::content::ContentMetadata;
using llm::content::ContentStore;

/// What a `ContentStore` object holds: the engine store it wraps, or nothing.
struct PyContentStore {
  // Puts a Python object around an engine content store and turns the store's operations into
  // awaitables. A factory fills this pointer; the constructor leaves it null, which is the normal
  // state of a Python subclass, so code that reads it has to expect null. An I/O method converts
  // its arguments during the call, takes its own reference to the store, creates the engine task
  // and hands both to into_future with a converter for the result. Argument errors therefore
  // surface at the call, and errors of the operation when the result is awaited. Two exported
  // helpers give other code the wrapped store and a dict form of a media source.
  std::shared_ptr<ContentStore> backend;
};

PyTypeObject* store_type() { return content_store_type.get(); }

// The object is made with the base type, so a factory called through a Python subclass still
// returns a plain ContentStore.
Ref new_store_object(std::shared_ptr<ContentStore> backend) {
  return wrap(store_type(), std::make_shared<PyContentStore>(PyContentStore{std::move(backend)}));
}

/// The wrapped store, or NotImplementedError naming the method a subclass must override.
std::shared_ptr<ContentStore> backend_of(PyObject* self, const char* method) {
  // Copies the shared pointer, so the caller's reference no longer depends on the Python object
  // staying alive.
  std::shared_ptr<ContentStore> backend = reinterpret_cast<Instance<PyContentStore>*>(self)->value->backend;
  // For "put" the message reads: ContentStore subclass must override `put()`.
  if (!backend) throw_not_overridden(("ContentStore subclass must override `" + std::string(method) + "()`").c_str());
  return backend;
}

PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&]() -> PyObject* {
        static constexpr Signature signature("ContentStore", {});
        // The signature is empty, so the constructor takes no arguments. This also runs for a
        // subclass that inherits it, and Python hands the arguments of the class call to __new__
        // as well as to __init__.
        bind_tuple<0>(signature, args, kwargs);
        // The type may be a subclass, so the allocation goes through its own tp_alloc, which knows
        // the size of its instances.
        PyObject* object = type->tp_alloc(type, 0);
        if (object == nullptr) throw_python_error();
        auto* instance = reinterpret_cast<Instance<PyContentStore>*>(object);
        // tp_alloc returns zeroed memory in which no C++ constructor has run, so the members are
        // built in place; a plain assignment would act on an object that does not exist yet. The
        // new PyContentStore has a null backend.
        new (&instance->value) std::shared_ptr<PyContentStore>(std::make_shared<PyContentStore>());
        new (&instance->borrow) BorrowFlag();
        return object;
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* store_repr(PyObject* self) {
  return guarded(
      [&]() -> PyObject* {
        // A null backend prints as <subclass>, also for an object made by calling ContentStore()
        // itself.
        const std::shared_ptr<ContentStore>& backend = reinterpret_cast<Instance<PyContentStore>*>(self)->value->backend;
        const std::string text = backend ? "ContentStore(" + backend->debug() + ")" : "ContentStore(<subclass>)";
        return to_python(std::string_view(text)).release();
      },
      static_cast<PyObject*>(nullptr));
}

// ---- arguments ----

/// The byte string of a bytes-like body, or nullopt when the value is none (the error is cleared).
std::optional<std::vector<std::uint8_t>> try_byte_string(PyObject* value) {
  // Text is turned away before the byte reader sees it, so that body_argument can go on to treat
  // it as a URL.
  if (PyUnicode_Check(value)) return std::nullopt;
  try {
    return read_byte_input(value, "body");
  } catch (const PythonError& error) {
    // A failed read normally means just that the value is not bytes, and the next form is tried.
    // Exceptions that stops_the_program picks out by their class must not be swallowed that way
    // and are passed on.
    if (stops_the_program(reinterpret_cast<PyObject*>(Py_TYPE(error.value())))) throw;
    return std::nullopt;
  }
}

/// bytes and byte sequences, then paths (`__fspath__`), then a str as a URL.
ContentBody body_argument(PyObject* body) {
  // Plain bytes skip the general reader. The data is copied, because the engine task may still
  // need it after the Python object is gone.
  if (PyBytes_Check(body)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(body));
    return {ContentBody::Bytes{std::vector<std::uint8_t>(data, data + PyBytes_GET_SIZE(body))}};
  }
  // Comes before the path test, so an object that can be read as bytes and also has __fspath__ is
  // stored by its content, not as a path.
  if (std::optional<std::vector<std::uint8_t>> bytes = try_byte_string(body)) return {ContentBody::Bytes{std::move(*bytes)}};
  if (PyObject_HasAttrString(body, "__fspath__")) {
    Ref path = Ref::steal(PyObject_CallMethod(body, "__fspath__", nullptr));
    // An exception raised inside __fspath__ reaches the caller as it is, instead of being replaced
    // by the ValueError at the end.
    if (!path) throw_python_error();
    if (PyUnicode_Check(path.get())) {
      // LocalPath holds the bytes of the path, so text is encoded with Python's file system
      // encoding and its error handler. File names that Python could only decode with escapes get
      // their original bytes back.
      Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(path.get()));
      if (!encoded) throw_python_error();
      // The length is passed explicitly, so the string does not end early at a zero byte.
      return {ContentBody::LocalPath{std::string(PyBytes_AS_STRING(encoded.get()),
                                                 static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())))}};
    }
    // __fspath__ may return bytes as well, and these are taken as the path without any conversion.
    // A result that is neither text nor bytes falls through to the checks below.
    if (std::optional<std::vector<std::uint8_t>> bytes = try_byte_string(path.get())) {
      return {ContentBody::LocalPath{std::string(bytes->begin(), bytes->end())}};
    }
  }
  // A str is taken as a URL without looking at its form: "/tmp/a.png" becomes a Url body, while
  // pathlib.Path("/tmp/a.png") has become a LocalPath above.
  if (PyUnicode_Check(body)) return {ContentBody::Url{extract_string(body, {nullptr, "body"})}};
  raise(PyExc_ValueError, "ContentStore body must be bytes, str (URL), or pathlib.Path");
  throw_python_error();
}

std::optional<std::string> optional_text(PyObject* value, const char* param) {
  return PyConv<std::optional<std::string>>::from_py(value, {nullptr, param});
}

// ---- results ----

Ref handle_to_py(ContentHandle handle) { return PyConv<ContentHandle>::to_py(handle); }

Ref resolved_to_py(llm::ImageSource source) {
  codec::Json json;
  try {
    json = codec::to_json_value(source);
  } catch (const codec::JsonError& error) {
    // Reports a failed serialization as a ValueError that carries the codec's message, so that
    // awaiting resolve() raises a Python exception and not an engine one.
    raise(PyExc_ValueError, "MediaSource serialization failed: " + error.message());
    throw_python_error();
  }
  return json_to_py(json, Trust::Untrusted);
}

Ref bytes_to_py(std::vector<std::uint8_t> bytes) { return to_python_bytes(bytes); }

Ref stream_to_py(llm::content::ByteStream stream) { return async_byte_iter_from_stream(std::move(stream)); }

// Tests whether a value is present, not whether it has characters: an empty string stays a str,
// and only a missing one becomes None.
Ref optional_to_py(const std::optional<std::string>& text) { return text ? to_python(std::string_view(*text)) : none(); }

// Sets all four keys and gives None for what is unknown, so Python code can index the dict without
// testing for a key.
Ref metadata_to_py(ContentMetadata metadata) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) throw_python_error();
  Ref kind = to_python(llm::wire_name(metadata.kind));
  Ref mime = optional_to_py(metadata.mime_type);
  // The test is on the optional, not on the number, so a known size of 0 is reported as 0 and not
  // as None.
  Ref size = metadata.byte_size ? to_python(*metadata.byte_size) : none();
  Ref name = optional_to_py(metadata.display_name);
  // PyDict_SetItemString takes a reference of its own, so the Ref objects still release theirs. If
  // one insertion fails, the partly filled dict is dropped with its Ref.
  if (PyDict_SetItemString(dict.get(), "kind", kind.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "mime_type", mime.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "byte_size", size.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "display_name", name.get()) < 0) {
    throw_python_error();
  }
  return dict;
}

// The converter for a task without a result, hence without a parameter; awaiting delete() gives
// None.
Ref none_to_py() { return none(); }

// ---- methods ----

constexpr Param kPutParams[] = {{"body"},
                                {"kind", false, true},
                                {"mime_type", false, true},
                                {"display_name", false, true},
                                {"byte_size", false, true}};
constexpr Signature kPutSignature("put", kPutParams);

Ref put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<5>(kPutSignature, args, nargs, kwnames);
  ContentHint hint;
  // The hints are converted before the store is looked up, so a wrong hint type is reported first,
  // even on a subclass that has no backend.
  hint.kind_hint = PyConv<std::optional<llm::ContentKind>>::from_py(bound[1], {nullptr, "kind"});
  hint.mime_type = optional_text(bound[2], "mime_type");
  hint.display_name = optional_text(bound[3], "display_name");
  // Passed on as the caller gave it; it is not compared with the length of the body here.
  hint.byte_size = PyConv<std::optional<std::uint64_t>>::from_py(bound[4], {nullptr, "byte_size"});
  // Looked up before the body is read, so a missing override is reported without copying the data
  // or running the body's __fspath__.
  std::shared_ptr<ContentStore> backend = backend_of(self, "put");
  ContentBody body = body_argument(bound[0]);
  // A statement of its own, because the next line moves backend away. Within one expression the
  // order of evaluation could leave the pointer null when put is called on it.
  rt::Task<ContentHandle> operation = backend->put(std::move(body), std::move(hint));
  // Ties the store reference to the task, so the store outlives the operation even if the Python
  // object is dropped first, as may happen when a store is created and used in a single
  // expression.
  return into_future(holding(std::move(backend), std::move(operation)), &handle_to_py);
}

/// The handle argument (copied now), then the store.
template <size_t N>
std::pair<ContentHandle, std::shared_ptr<ContentStore>> handle_call(PyObject* self, PyObject* const* args,
                                                                    Py_ssize_t nargs, PyObject* kwnames,
                                                                    const Signature& signature) {
  auto bound = bind<1>(signature, args, nargs, kwnames);
  // Converted before the store is looked up, so a wrong handle type is reported ahead of a missing
  // override.
  ContentHandle handle = PyConv<ContentHandle>::from_py(bound[0], {nullptr, "handle"});
  // The method name comes from the signature, so the error shows the Python name: for the C++
  // function remove it says `delete()`.
  return {std::move(handle), backend_of(self, signature.function())};
}

constexpr Param kHandleParam[] = {{"handle"}};
constexpr Signature kResolveSignature("resolve", kHandleParam);
constexpr Signature kFetchBytesSignature("fetch_bytes", kHandleParam);
constexpr Signature kFetchStreamSignature("fetch_stream", kHandleParam);
constexpr Signature kMetadataSignature("metadata", kHandleParam);
constexpr Signature kDeleteSignature("delete", kHandleParam);

Ref resolve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = handle_call<1>(self, args, nargs, kwnames, kResolveSignature);
  // Uses the store through call.second before the next line moves it out of the pair; the two
  // lines must keep this order. The other handle methods follow the same pattern.
  rt::Task<llm::ImageSource> operation = call.second->resolve(std::move(call.first));
  return into_future(holding(std::move(call.second), std::move(operation)), &resolved_to_py);
}

Ref fetch_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = handle_call<1>(self, args, nargs, kwnames, kFetchBytesSignature);
  rt::Task<std::vector<std::uint8_t>> operation = call.second->fetch_bytes(std::move(call.first));
  return into_future(holding(std::move(call.second), std::move(operation)), &bytes_to_py);
}

Ref fetch_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = handle_call<1>(self, args, nargs, kwnames, kFetchStreamSignature);
  // The result of this task is the stream itself. Python gets it wrapped as an iterator, and the
  // chunks are read through that iterator later.
  rt::Task<llm::content::ByteStream> operation = call.second->fetch_stream(std::move(call.first));
  return into_future(holding(std::move(call.second), std::move(operation)), &stream_to_py);
}

Ref metadata(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = handle_call<1>(self, args, nargs, kwnames, kMetadataSignature);
  rt::Task<ContentMetadata> operation = call.second->metadata(std::move(call.first));
  return into_future(holding(std::move(call.second), std::move(operation)), &metadata_to_py);
}

// Bound to Python as delete, a word that C++ reserves; the signature carries the Python name.
Ref remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = handle_call<1>(self, args, nargs, kwnames, kDeleteSignature);
  rt::Task<void> operation = call.second->remove(std::move(call.first));
  return into_future(holding(std::move(call.second), std::move(operation)), &none_to_py);
}

// ---- factories ----

Ref in_memory(PyObject*) { return new_store_object(std::make_shared<llm::content::InMemoryContentStore>()); }

constexpr Param kPathParam[] = {{"path"}};
constexpr Signature kLocalFileSignature("local_file", kPathParam);

Ref local_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(kLocalFileSignature, args, nargs, kwnames);
  // The path is turned into an owned string during the call, so the store keeps no reference to
  // the Python argument.
  std::string root = extract_path_like(bound[0], {nullptr, "path"});
  return new_store_object(std::make_shared<llm::content::LocalFileContentStore>(std::move(root)));
}

// The file-service factories: (api_key, *, base_url=None), each store with a client of its own.
constexpr Param kFileServiceParams[] = {{"api_key"}, {"base_url", false, true}};

// Works for any store type that can be constructed from a key, an optional base URL and a client.
// A further service needs a signature and a thin wrapper like the ones below, plus its entries in
// the method table and the stub.
template <class Store>
Ref file_service(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<2>(signature, args, nargs, kwnames);
  std::string key = extract_string(bound[0], {nullptr, "api_key"});
  std::optional<std::string> base;
  // An omitted argument is a null pointer and an explicit None is an object; both leave the base
  // unset, so the choice of the default URL stays with the store type.
  if (bound[1] != nullptr && bound[1] != Py_None) base = extract_string(bound[1], {nullptr, "base_url"});
  return new_store_object(std::make_shared<Store>(std::move(key), std::move(base), llm::content::remote::default_client()));
}

constexpr Signature kOpenAiFilesSignature("openai_files", kFileServiceParams);
constexpr Signature kAnthropicFilesSignature("anthropic_files", kFileServiceParams);
constexpr Signature kGeminiFilesSignature("gemini_files", kFileServiceParams);
constexpr Signature kFalStorageSignature("fal_storage", kFileServiceParams);

Ref openai_files(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return file_service<llm::content::OpenAiFilesStore>(kOpenAiFilesSignature, args, nargs, kwnames);
}
Ref anthropic_files(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return file_service<llm::content::AnthropicFilesStore>(kAnthropicFilesSignature, args, nargs, kwnames);
}
Ref gemini_files(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return file_service<llm::content::GeminiFilesStore>(kGeminiFilesSignature, args, nargs, kwnames);
}
Ref fal_storage(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return file_service<llm::content::FalStorageStore>(kFalStorageSignature, args, nargs, kwnames);
}

// All six are keyword-only and the first three are required. The position here is the index into
// bound in custom: 3 and 4 are the optional callables and 5 is the name, so a new parameter in the
// middle would shift those reads.
constexpr Param kCustomParams[] = {{"put", true, true},           {"resolve", true, true},
                                   {"fetch_bytes", true, true},   {"fetch_stream", false, true},
                                   {"delete", false, true},       {"name", false, true}};
constexpr Signature kCustomSignature("custom", kCustomParams);

// Leaving the argument out and passing None both give an empty Ref, the form in which
// python_callback_store accepts a missing fetch_stream or delete.
Ref optional_callable(PyObject* value) { return value == nullptr || value == Py_None ? Ref() : Ref::borrow(value); }

Ref custom(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<6>(kCustomSignature, args, nargs, kwnames);
  std::string name = "custom";
  if (bound[5] != nullptr && bound[5] != Py_None) name = extract_string(bound[5], {nullptr, "name"});
  // The arguments still belong to the caller, so they are wrapped with borrow and not with steal.
  return new_store_object(python_callback_store(std::move(name), Ref::borrow(bound[0]), Ref::borrow(bound[1]),
                                                Ref::borrow(bound[2]), optional_callable(bound[3]),
                                                optional_callable(bound[4])));
}

constexpr const char* kCustomDoc =
    "custom(*, put, resolve, fetch_bytes, fetch_stream=None, delete=None, name=None)\n--\n\n"
    "Build a store whose operations are Python callables. All callables must be ``async def``\n"
    "functions.\n\n"
    "``put(body, hint)`` receives plain dicts: ``body`` is one of ``{\"type\": \"bytes\", \"data\": [ints]}``,\n"
    "``{\"type\": \"url\", \"url\": str}``, ``{\"type\": \"local_path\", \"path\": str}``,\n"
    "``{\"type\": \"provider_file\", \"provider\": str, \"id\": str}`` or\n"
    "``{\"type\": \"stream\", \"stream\": AsyncByteIter, \"size_hint\": int | None}``; ``hint`` holds the\n"
    "known ones of ``mime_type``, ``kind_hint`` (a wire name), ``display_name`` and ``byte_size``. It\n"
    "returns a ``ContentHandle``.\n\n"
    "``resolve``, ``fetch_bytes``, ``fetch_stream`` and ``delete`` receive a ``ContentHandle``;\n"
    "``resolve`` returns a dict shaped like a serialized ``MediaSource``, ``fetch_bytes`` bytes,\n"
    "``fetch_stream`` bytes (drained as one chunk) or an async iterator of bytes, ``delete`` None.\n\n"
    "``put``, ``resolve`` and ``fetch_bytes`` are required. Without ``fetch_stream`` a stream is the\n"
    "``fetch_bytes`` result as one chunk; without ``delete`` deleting does nothing. ``name`` labels\n"
    "the store (default ``\"custom\"``).";

const ClassSpec& store_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<PyContentStore>(
        "ContentStore",
        "ContentStore()\n--\n\n"
        "A pluggable content registry that backs handle resolution.\n\n"
        "All I/O methods return awaitables. Build one with a factory (``in_memory``, ``local_file``,\n"
        "``custom``), or subclass it and override the coroutine methods ``put``, ``resolve``,\n"
        "``fetch_bytes``, ``fetch_stream`` and ``delete`` (and ``metadata``); a base method left\n"
        "unimplemented raises ``NotImplementedError``.");
    // Without this flag Python would refuse the class as a base, and a store could not be written
    // by overriding its methods.
    s.flags = Py_TPFLAGS_BASETYPE;
    // Appended instead of assigned, which keeps the slots that instance_spec may have set.
    s.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&store_new)});
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&store_repr)});
    s.methods = {
        static_noargs_method<in_memory>(
            "in_memory",
            "in_memory()\n--\n\nA store that keeps content in process memory; suits ephemeral or test workloads.\n"
            "Use ``local_file`` or a provider store for persistence."),
        static_method<local_file>("local_file",
                                  "local_file(path)\n--\n\nA store that keeps content as files in the directory "
                                  "``path``, created\nrecursively when missing. Its index of handles starts empty."),
        static_method<openai_files>(
            "openai_files",
            "openai_files(api_key, *, base_url=None)\n--\n\nA store backed by the OpenAI Files API (purpose "
            "``user_data``); handles carry\nOpenAI file ids. ``base_url`` defaults to ``https://api.openai.com/v1``."),
        static_method<anthropic_files>(
            "anthropic_files",
            "anthropic_files(api_key, *, base_url=None)\n--\n\nA store backed by the Anthropic Files API (beta); "
            "handles work with this store\nobject only. ``base_url`` defaults to ``https://api.anthropic.com/v1``."),
        static_method<gemini_files>(
            "gemini_files",
            "gemini_files(api_key, *, base_url=None)\n--\n\nA store backed by the Gemini Files API; files are "
            "referenced by URI and cannot\nbe downloaded. ``base_url`` defaults to "
            "``https://generativelanguage.googleapis.com``."),
        static_method<fal_storage>(
            "fal_storage",
            "fal_storage(api_key, *, base_url=None)\n--\n\nA store backed by fal storage; handles carry public "
            "file URLs. ``base_url``\ndefaults to ``https://rest.alpha.fal.ai``."),
        static_method<custom>("custom", kCustomDoc),
        method<put>("put",
                    "put($self, body, *, kind=None, mime_type=None, display_name=None, byte_size=None)\n--\n\n"
                    "Store content and return its ``ContentHandle``. ``body`` may be bytes, a URL str or a\n"
                    "``pathlib.Path``; the keyword arguments are optional hints."),
        method<resolve>("resolve",
                        "resolve($self, handle)\n--\n\nWhat a model request can carry for the handle: a dict in the "
                        "serialized\nmedia-source shape."),
        method<fetch_bytes>("fetch_bytes",
                            "fetch_bytes($self, handle)\n--\n\nThe content's bytes. Stores that hold only references "
                            "(URL, provider\nfile, local path) may raise ``UnsupportedError``."),
        method<fetch_stream>(
            "fetch_stream",
            "fetch_stream($self, handle)\n--\n\nThe content as an ``AsyncByteIter``, to be consumed with "
            "``async for``.\nReference-only stores may raise ``UnsupportedError``; built-in stores without a "
            "native\nstreaming path yield the whole content as one chunk."),
        method<metadata>("metadata",
                         "metadata($self, handle)\n--\n\nA cheap lookup of the content's kind, MIME type, size and "
                         "display name,\nwithout reading the bytes."),
        method<remove>("delete",
                       "delete($self, handle)\n--\n\nAn optional cleanup hook: memory and file backends drop the "
                       "entry,\nprovider backends call the service's delete."),
    };
    using namespace stub;
    const Type handle = own("ContentHandle");
    const Type store = own("ContentStore");
    // Shared by fetch_stream and delete. The awaited type is left open because a fetch_stream
    // callable may return either bytes or an async iterator.
    const Type optional_callback = optional(callable_any(awaitable(any())));
    // These stubs are written out separately from the Param tables, so a changed parameter has to
    // be changed in both places. byte_size of put, for example, stands in kPutParams and again
    // here.
    s.stub = {constructor({}),
              method("in_memory", {}, store),
              method("local_file", {{"path", union_of({str(), bytes(), Type{"os.PathLike[builtins.str]", {"os"}}})}},
                     store),
              method("openai_files", {{"api_key", str()}, {"base_url", optional(str())}}, store),
              method("anthropic_files", {{"api_key", str()}, {"base_url", optional(str())}}, store),
              method("gemini_files", {{"api_key", str()}, {"base_url", optional(str())}}, store),
              method("fal_storage", {{"api_key", str()}, {"base_url", optional(str())}}, store),
              method("custom",
                     {{"put", callable_any(awaitable(handle))},
                      {"resolve", callable_any(awaitable(dict(str(), any())))},
                      {"fetch_bytes", callable_any(awaitable(bytes()))},
                      {"fetch_stream", optional_callback},
                      {"delete", optional_callback},
                      {"name", optional(str())}},
                     store),
              method("put",
                     {{"body", object()},
                      {"kind", optional(own("ContentKind"))},
                      {"mime_type", optional(str())},
                      {"display_name", optional(str())},
                      {"byte_size", optional(integer())}},
                     awaitable(handle)),
              method("resolve", {{"handle", handle}}, awaitable(dict(str(), any()))),
              method("fetch_bytes", {{"handle", handle}}, awaitable(bytes())),
              method("fetch_stream", {{"handle", handle}}, awaitable(own("AsyncByteIter"))),
              method("metadata", {{"handle", handle}}, awaitable(dict(str(), any()))),
              method("delete", {{"handle", handle}}, awaitable(none_type()))};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot content_store_type(&store_spec);

std::shared_ptr<ContentStore> content_store_backend(PyObject* object, ArgName where) {
  // May return null without raising: an object made by the constructor, such as a Python subclass
  // instance, has no engine store. The caller has to handle that case. A non-null result shares
  // ownership of the store.
  return expect_instance<PyContentStore>(object, store_type(), where).value->backend;
}

Ref media_source_to_py(const llm::ImageSource& source) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) throw_python_error();
  auto text = [](const std::string& value) { return to_python(std::string_view(value)); };
  // The name is looked up by the index of the active alternative, so kImageSourceNames has to list
  // the names in the order of the variant's types.
  set_item(dict.get(), "type", to_python(llm::kImageSourceNames[source.value.index()]));
  if (const auto* url = source.get_if<llm::source::Url>()) {
    set_item(dict.get(), "url", text(url->url));
  } else if (const auto* data = source.get_if<llm::source::Base64>()) {
    set_item(dict.get(), "data", text(data->data));
  } else if (const auto* file = source.get_if<llm::source::File>()) {
    // A file path is a byte string and need not be valid UTF-8, while a Python str needs decoded
    // text. A path with the byte 0xFF, which never occurs in UTF-8, ends here in a ValueError that
    // names the cause.
    if (!codec::is_valid_utf8(file->path)) {
      raise(PyExc_ValueError, "path contains invalid UTF-8 characters");
      throw_python_error();
    }
    set_item(dict.get(), "path", text(file->path));
  } else if (const auto* provider_file = source.get_if<llm::source::ProviderFile>()) {
    set_item(dict.get(), "provider", to_python(llm::wire_name(provider_file->provider)));
    set_item(dict.get(), "id", text(provider_file->id));
  } else if (const auto* handle = source.get_if<llm::source::Handle>()) {
    // A handle is nested as a dict of its own under "handle", which keeps its fields apart from
    // the "type" key of the source.
    Ref inner = Ref::steal(PyDict_New());
    if (!inner) throw_python_error();
    const ContentHandle& h = handle->handle;
    set_item(inner.get(), "id", text(h.id));
    set_item(inner.get(), "kind", to_python(llm::wire_name(h.kind)));
    // Unknown fields are left out, whereas metadata_to_py sets them to None. A handle with just an
    // id and a kind gives a dict of two keys; a known size of 0 is still written.
    if (h.mime_type) set_item(inner.get(), "mime_type", text(*h.mime_type));
    if (h.byte_size) set_item(inner.get(), "byte_size", to_python(*h.byte_size));
    if (h.display_name) set_item(inner.get(), "display_name", text(*h.display_name));
    // Attached after it is complete, since the move gives the reference away.
    set_item(dict.get(), "handle", std::move(inner));
  }
  return dict;
}

}  // namespace ploven::py
