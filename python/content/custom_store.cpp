/*
 * Builds a content store whose operations call Python callables. Each hook that
 * python_callback_store installs wraps its engine arguments in a StoreCall and passes it to
 * dispatch, which runs it through call_python with the current task's locals. The StoreCall makes
 * the Python arguments, calls the callable, has the result awaited and converts the awaited value
 * to the engine type. Failures of the call come out as provider errors under "custom" whose text
 * starts with the operation's prefix, while the converters word their own errors for a result of
 * the wrong shape. The callables are held by shared pointer, so a call in flight keeps its
 * callable alive even if the store goes first.
 */
#include "python/content/custom_store.h"

#include <functional>
#include <vector>

#include "llm/content/stores/custom.h"
#include "llm/types/media_source_codec.h"
#include "platform/codec/text.h"
#include "python/bind/asyncio.h"
#include "python/byte_input.h"
#include "python/content/content.h"
#include "python/dict_items.h"

namespace ploven::py {

namespace {

using llm::ContentHandle;
using llm::content::ContentBody;
using llm::content::ContentHint;

/// One callable, shared by the engine store and the calls in flight; released wherever the last goes.
using Callable = std::shared_ptr<const Ref>;

/// The messages of one operation.
struct Operation {
  const char* dispatch;  // "put dispatch failed: "
  const char* raised;    // "put raised: "
};

// Each prefix ends in a colon and a space because dispatch appends the error text directly: a put
// failing with "boom" while awaited reads "put raised: boom".
constexpr Operation kPut{"put dispatch failed: ", "put raised: "};
constexpr Operation kResolve{"resolve dispatch failed: ", "resolve raised: "};
constexpr Operation kFetchBytes{"fetch_bytes dispatch failed: ", "fetch_bytes raised: "};
constexpr Operation kFetchStream{"fetch_stream dispatch failed: ", "fetch_stream raised: "};
constexpr Operation kDelete{"delete dispatch failed: ", "delete raised: "};

ServiceError custom_error(std::string message) { return ServiceError::provider("custom", std::move(message)); }

/// One call of a store callable: its positional arguments are made (lock held) when the call is made,
/// and what it returns is always awaited.
template <class T>
class StoreCall final : public PythonCall<T> {
 public:
  using MakeArguments = std::function<std::vector<Ref>()>;
  using Convert = std::function<T(PyObject*)>;

  StoreCall(Callable callable, MakeArguments make_arguments, Convert convert)
      : callable_(std::move(callable)), make_arguments_(std::move(make_arguments)), convert_(std::move(convert)) {}

  Ref call() override {
    // Kept in the member, since raw below holds only borrowed pointers: the arguments stay
    // referenced until this call object goes, not just until the callable has returned its
    // awaitable.
    arguments_ = make_arguments_();
    std::vector<PyObject*> raw;
    raw.reserve(arguments_.size());
    for (const Ref& argument : arguments_) raw.push_back(argument.get());
    Ref result = Ref::steal(PyObject_Vectorcall(callable_->get(), raw.data(), raw.size(), nullptr));
    if (!result) throw_python_error();
    return result;
  }
  bool awaits(PyObject*) override { return true; }
  T convert(PyObject* value) override { return convert_(value); }

 private:
  Callable callable_;
  MakeArguments make_arguments_;
  Convert convert_;
  std::vector<Ref> arguments_;
};

/// Calls through the road with the locals of the running engine task (those of the Python call that
/// started the operation); every failure becomes the operation's provider error.
template <class T>
rt::Task<T> dispatch(Operation operation, std::unique_ptr<PythonCall<T>> call) {
  std::string failure;
  try {
    // Awaited inside the try, so that failures of the running call reach the handlers below. A
    // ServiceError, such as those the result converters throw, matches neither handler and leaves
    // with its own message, without a prefix.
    co_return co_await call_python<T>(current_locals(), CallOn::Thread, std::move(call));
  } catch (const PythonCallError& error) {
    // Failures while the awaitable is scheduled or awaited count as raised by the callable; those
    // of any other stage count as dispatch failures. A BridgeError is reported as a dispatch
    // failure too.
    const bool raised =
        error.stage() == PythonCallError::Stage::Schedule || error.stage() == PythonCallError::Stage::Await;
    failure = std::string(raised ? operation.raised : operation.dispatch) + error.what();
  } catch (const BridgeError& error) {
    failure = std::string(operation.dispatch) + error.what();
  }
  throw custom_error(std::move(failure));
}

// ---- arguments ----

Ref text_object(const std::string& text) { return to_python(std::string_view(text)); }

// Makes the dict given to put as its first argument: "type" plus the keys of the body's variant.
// The body is not const because a stream is moved out of it, so a streaming body can be converted
// only once.
Ref body_to_py(ContentBody& body) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) throw_python_error();
  // The name is looked up by variant index, so kContentBodyNames must keep the order of the
  // variant's alternatives.
  set_item(dict.get(), "type", to_python(llm::content::kContentBodyNames[body.value.index()]));
  switch (body.kind()) {
    case ContentBody::Kind::Bytes: {
      // Bytes reach Python as a list of integers, not as a bytes object: the two bytes 0x01 0xFF
      // become [1, 255], and empty data becomes an empty list. PyList_SET_ITEM takes over the
      // reference to each new integer, so nothing is released here.
      const auto& data = std::get<ContentBody::Bytes>(body.value).data;
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(data.size())));
      if (!list) throw_python_error();
      for (std::size_t i = 0; i < data.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), PyLong_FromLong(data[i]));
      }
      set_item(dict.get(), "data", list);
      break;
    }
    case ContentBody::Kind::Url:
      set_item(dict.get(), "url", text_object(std::get<ContentBody::Url>(body.value).url));
      break;
    case ContentBody::Kind::LocalPath: {
      const std::string& path = std::get<ContentBody::LocalPath>(body.value).path.native();
      // Checked before the text is made because a file name may hold any bytes; one that is not
      // UTF-8 gives this ValueError instead of a dict.
      if (!codec::is_valid_utf8(path)) {
        raise(PyExc_ValueError,
              "failed to convert ContentBody into Python objects: path contains invalid UTF-8 characters");
        throw_python_error();
      }
      set_item(dict.get(), "path", text_object(path));
      break;
    }
    case ContentBody::Kind::ProviderFile: {
      const auto& file = std::get<ContentBody::ProviderFile>(body.value);
      set_item(dict.get(), "provider", to_python(llm::wire_name(file.provider)));
      set_item(dict.get(), "id", text_object(file.id));
      break;
    }
    case ContentBody::Kind::Stream: {
      auto& stream = std::get<ContentBody::Stream>(body.value);
      const std::optional<std::uint64_t> size_hint = stream.size_hint;
      set_item(dict.get(), "stream", async_byte_iter_from_stream(std::move(stream.stream)));
      // Unlike the optional keys of the hint dict, "size_hint" is present in every stream body and
      // is None when the size is unknown.
      set_item(dict.get(), "size_hint", size_hint ? to_python(*size_hint) : none());
      break;
    }
  }
  return dict;
}

// Only the fields that are set get a key, so a hint with nothing set becomes an empty dict and a
// callable has to treat every key as optional.
Ref hint_to_py(const ContentHint& hint) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) throw_python_error();
  if (hint.mime_type) set_item(dict.get(), "mime_type", text_object(*hint.mime_type));
  if (hint.kind_hint) set_item(dict.get(), "kind_hint", to_python(llm::wire_name(*hint.kind_hint)));
  if (hint.display_name) set_item(dict.get(), "display_name", text_object(*hint.display_name));
  if (hint.byte_size) set_item(dict.get(), "byte_size", to_python(*hint.byte_size));
  return dict;
}

// ---- results ----

ContentHandle handle_result(PyObject* value) {
  try {
    return PyConv<ContentHandle>::from_py(value, {"put", "return value"});
  } catch (const PythonError& error) {
    throw custom_error("put() must return a ContentHandle: " + exception_display(error.value()));
  }
}

// Converts in two steps with a message for each: first the Python value to JSON, then the JSON to
// a media source. A value that JSON cannot express fails in the first, a well-formed dict with the
// wrong keys in the second.
llm::ImageSource source_result(PyObject* value) {
  codec::Json json;
  try {
    json = py_to_json(value);
  } catch (const PythonError& error) {
    throw custom_error("failed to convert resolve() result from Python objects: " + exception_display(error.value()));
  }
  try {
    return codec::read_json_value<llm::ImageSource>(json);
  } catch (const codec::JsonError& error) {
    throw custom_error("resolve() result is not a valid MediaSource: " + error.message());
  }
}

std::vector<std::uint8_t> bytes_result(PyObject* value) {
  try {
    // A str is refused before the general reader sees it. The TypeError is thrown inside the try,
    // so it gets the same "must return bytes" wording as other unusable values.
    if (PyUnicode_Check(value)) {
      PyErr_SetString(PyExc_TypeError, "a str is not bytes");
      throw_python_error();
    }
    return read_byte_input(value, "fetch_bytes() result");
  } catch (const PythonError& error) {
    throw custom_error("fetch_bytes() must return bytes: " + exception_display(error.value()));
  }
}

// Whatever delete returns is accepted and dropped; the monostate only gives the call a value type.
std::monostate ignore_result(PyObject*) { return {}; }

// ---- the operations ----

std::unique_ptr<PythonCall<ContentHandle>> put_call(Callable callable, ContentBody body, ContentHint hint) {
  // std::function needs a copyable target, and the shared pointer lets the lambda be copied
  // without copying the body. It also gives the lambda, whose captures are const, the mutable body
  // that body_to_py needs.
  auto shared_body = std::make_shared<ContentBody>(std::move(body));
  return std::make_unique<StoreCall<ContentHandle>>(
      std::move(callable),
      [shared_body, hint = std::move(hint)]() -> std::vector<Ref> {
        std::vector<Ref> arguments;
        arguments.push_back(body_to_py(*shared_body));
        arguments.push_back(hint_to_py(hint));
        return arguments;
      },
      &handle_result);
}

// T cannot be deduced from a plain function pointer or a lambda passed as convert, so callers name
// it. The handle object is made when the call runs, not here.
template <class T>
std::unique_ptr<PythonCall<T>> handle_call(Callable callable, ContentHandle handle, std::function<T(PyObject*)> convert) {
  return std::make_unique<StoreCall<T>>(
      std::move(callable),
      [handle = std::move(handle)]() -> std::vector<Ref> {
        std::vector<Ref> arguments;
        arguments.push_back(PyConv<ContentHandle>::to_py(handle));
        return arguments;
      },
      std::move(convert));
}

/// The stream's pump runs on the loop of the locals the callable is awaited with: those of the running
/// engine task, read when the operation runs.
rt::Task<llm::content::ByteStream> fetch_stream_through(Callable callable, ContentHandle handle) {
  // Captured by the converter, so the pump of an async iterable runs on the loop of this task.
  // Only getting the stream is covered by the fetch_stream prefixes; an iterator that fails later
  // reports it as the stream's last item.
  Locals locals = current_locals();
  std::function<llm::content::ByteStream(PyObject*)> convert = [locals](PyObject* value) {
    return byte_stream_from_py(value, locals);
  };
  std::unique_ptr<PythonCall<llm::content::ByteStream>> call =
      handle_call<llm::content::ByteStream>(std::move(callable), std::move(handle), std::move(convert));
  co_return co_await dispatch<llm::content::ByteStream>(kFetchStream, std::move(call));
}

}  // namespace

// The put, resolve and fetch_bytes references must hold callables, as their hooks are installed
// without a test. An empty fetch_stream or remove leaves that hook unset on the builder.
std::shared_ptr<llm::content::ContentStore> python_callback_store(std::string name, Ref put, Ref resolve,
                                                                  Ref fetch_bytes, Ref fetch_stream, Ref remove) {
  using llm::content::CustomContentStore;
  CustomContentStore::Builder builder = CustomContentStore::builder(std::move(name));
  // Each call copies the shared pointer, which leaves the Python reference count alone, so the
  // hook can run any number of times.
  builder.put([callable = std::make_shared<const Ref>(std::move(put))](ContentBody body, ContentHint hint) {
    return dispatch<ContentHandle>(kPut, put_call(callable, std::move(body), std::move(hint)));
  });
  builder.resolve([callable = std::make_shared<const Ref>(std::move(resolve))](ContentHandle handle) {
    return dispatch<llm::ImageSource>(kResolve, handle_call<llm::ImageSource>(callable, std::move(handle), &source_result));
  });
  builder.fetch_bytes([callable = std::make_shared<const Ref>(std::move(fetch_bytes))](ContentHandle handle) {
    return dispatch<std::vector<std::uint8_t>>(
        kFetchBytes, handle_call<std::vector<std::uint8_t>>(callable, std::move(handle), &bytes_result));
  });
  if (fetch_stream) {
    builder.fetch_stream([callable = std::make_shared<const Ref>(std::move(fetch_stream))](ContentHandle handle) {
      return fetch_stream_through(callable, std::move(handle));
    });
  }
  if (remove) {
    builder.remove([callable = std::make_shared<const Ref>(std::move(remove))](ContentHandle handle) -> rt::Task<void> {
      // Adapts the monostate result to a void task. The call is passed as a parameter, not
      // captured, because parameters are moved into the coroutine's frame while captures would die
      // with this temporary lambda, before the task has finished.
      return [](std::unique_ptr<PythonCall<std::monostate>> call) -> rt::Task<void> {
        co_await dispatch<std::monostate>(kDelete, std::move(call));
      }(handle_call<std::monostate>(callable, std::move(handle), &ignore_result));
    });
  }
  return std::move(builder).build();
}

}  // namespace ploven::py
