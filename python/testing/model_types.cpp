// Test hooks of the model-layer types: raise a model error of any variant on either conversion road,
// read any record from a Python value (as a provider or hook result would be), and the stream-chunk
// dict, so that these conversions are checked before the providers that use them exist.

#include <functional>
#include <map>

#include "llm/types/request_codec.h"
#include "llm/types/response_codec.h"
#include "platform/error/error.h"
#include "python/error.h"
#include "python/testing/hooks.h"
#include "python/types/classes.h"
#include "python/types/record_reader.h"
#include "python/types/record_writer.h"

namespace ploven::py {

namespace {


// raise_model_error(kind, message='m', *, road=1, provider='p', status=None, endpoint='e', request_id=None,
//                   detail=None, raw_body='', retry_after_ms=None, context=None)
constexpr Param kRaiseParams[] = {{"kind"},
                                  {"message", false},
                                  {"road", false, true},
                                  {"provider", false, true},
                                  {"status", false, true},
                                  {"endpoint", false, true},
                                  {"request_id", false, true},
                                  {"detail", false, true},
                                  {"raw_body", false, true},
                                  {"retry_after_ms", false, true},
                                  {"context", false, true}};
// The third field of an entry marks it keyword-only, as the `*` in the signature above shows.
// Positions in the table are the indexes model_error reads, so a new parameter in the middle
// shifts them all.
constexpr Signature kRaise("raise_model_error", kRaiseParams);

// Reads one optional argument and names it in any conversion error. Callers rely on an omitted
// argument coming back empty, because they put their defaults in with value_or.
template <class T>
std::optional<T> optional_argument(PyObject* value, const char* name) {
  return PyConv<std::optional<T>>::from_py(value, {"raise_model_error", name});
}

// Picks the ServiceError factory by the exact, case-sensitive kind. The four values read first are
// converted for every kind, so a bad `status` is refused even for "Auth"; the remaining ones are
// converted only by the kinds that use them.
ServiceError model_error(std::string_view kind, const Bound<11>& bound) {
  const std::string message = optional_argument<std::string>(bound[1], "message").value_or("m");
  const std::string provider = optional_argument<std::string>(bound[3], "provider").value_or("p");
  const auto status = optional_argument<std::uint16_t>(bound[4], "status");
  const auto retry_after = optional_argument<std::uint64_t>(bound[9], "retry_after_ms");
  if (kind == "Auth") return ServiceError::auth(message);
  // An absent delay stays absent here, while "Timeout" below needs a number and falls back to 0.
  if (kind == "RateLimited") return ServiceError::rate_limited(retry_after);
  if (kind == "Timeout") return ServiceError::timeout(retry_after.value_or(0));
  // Passes `status` on as it is, so a provider error without a status can be made. "ProviderHttp"
  // must have one and uses 500 when it is omitted.
  if (kind == "Provider") return ServiceError::provider(provider, message, status);
  if (kind == "ProviderHttp") {
    // The fields are positional: provider, status, endpoint, request id, detail, raw body, delay.
    // The request id, detail and delay may stay absent; the endpoint and the body get defaults.
    return ServiceError::provider_http(ProviderHttpError{
        provider, status.value_or(500), optional_argument<std::string>(bound[5], "endpoint").value_or("e"),
        optional_argument<std::string>(bound[6], "request_id"), optional_argument<std::string>(bound[7], "detail"),
        optional_argument<std::string>(bound[8], "raw_body").value_or(""), retry_after});
  }
  if (kind == "Validation") return ServiceError::validation(message);
  if (kind == "ContentPolicy") return ServiceError::content_policy(message);
  if (kind == "Unsupported") return ServiceError::unsupported(message);
  if (kind == "Serialization") return ServiceError::serialization(message);
  if (kind == "Request") return ServiceError::request(message);
  // The message is used as the argument of model_not_found. The next two kinds ignore it and build
  // fixed errors.
  if (kind == "Completion") return ServiceError::completion(CompletionErrorKind::model_not_found(message));
  if (kind == "Compute") return ServiceError::compute(ComputeErrorKind::cancelled());
  if (kind == "Media") return ServiceError::media(MediaErrorKind::too_large(2, 1));
  if (kind == "Tool") return ServiceError::tool(message);
  // The only kind that reads `context`.
  if (kind == "Caller") return ServiceError::caller(message, optional_argument<std::string>(bound[10], "context"));
  if (kind == "CallerWithForeignCause") {
    // The cause is a C++ exception that never was a Python one, which covers the case where a
    // caller error has no Python exception to chain.
    return ServiceError::caller(message, std::nullopt, std::make_exception_ptr(std::runtime_error("engine cause")));
  }
  // Throws a different type from ServiceError, so a misspelt kind does not look like one of the
  // errors under test.
  throw PyErrWrap("unknown kind " + std::string(kind));
}

// Road 2 converts the error to its binding form here, before it is thrown. Every other number
// throws the ServiceError itself and leaves the conversion to whatever catches it further out. It
// never returns, so callers need no return statement after it.
[[noreturn]] void raise_on_road(const ServiceError& error, std::int64_t road) {
  if (road == 2) throw model_error_to_binding(error);
  throw error;
}

Ref raise_model_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<11>(kRaise, args, nargs, kwnames);
  const std::string_view kind = extract_string_view(bound[0], {"raise_model_error", "kind"});
  // The slot is null when `road` is omitted, and road 1 is then taken.
  const std::int64_t road = bound[2] ? extract_i64(bound[2], {"raise_model_error", "road"}) : 1;
  raise_on_road(model_error(kind, bound), road);
}

// call_raising(callback, road=1): calls `callback()`; when it raises, the failure travels as a caller
// error, as a failing Python callback's does, and comes back on the given road.
Ref call_raising(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"callback"}, {"road", false}};
  static constexpr Signature signature("call_raising", params);
  auto bound = bind<2>(signature, args, nargs, kwnames);
  const std::int64_t road = bound[1] ? extract_i64(bound[1], {"call_raising", "road"}) : 1;
  // The call returns a new reference, or null with the Python error set. Ref::steal takes over
  // that reference without adding one.
  Ref result = Ref::steal(PyObject_CallNoArgs(bound[0]));
  // A callback that succeeds has its result returned unchanged; `road` matters only on failure.
  if (result) return result;
  // The callback's exception is still pending at this point and is what the caller error is made
  // from, so no other Python call may come between the failed call and this line.
  raise_on_road(caller_error_from_python("callback"), road);
}

// read_record(kind, value, form='json'): `value` read as the record `kind` by the Python reader, then
// written as compact JSON text (form 'json') or as a Python value (form 'py'); with form 'text' `value`
// is JSON text read by the JSON reader. A refusal is raised as ValueError with the reader's message.
// Form 'text': `value` is JSON text, read by the JSON text reader.
template <class T>
Ref read_and_write(PyObject* value, std::string_view form) {
  // The form makes two separate choices. "text" changes only how the value is read and "py" only
  // how the record is written, so "text" also comes out as JSON text. Any other form reads a
  // Python value and writes JSON.
  T record = form == "text" ? codec::read_json_text<T>(extract_string_view(value, {"read_record", "value"}))
                            : read_from_py<T>(value);
  if (form == "py") return to_py_value(record);
  return to_python(codec::to_json_text(record));
}

using ReadAndWrite = Ref (*)(PyObject*, std::string_view);

// Each entry is the template instantiated for one record type, and all share one function pointer
// type, so the type can be chosen by name at run time. The map is built on the first call, and its
// keys view string literals, which live as long as the program. A new record type needs only a new
// entry.
const std::map<std::string_view, ReadAndWrite>& record_kinds() {
  static const std::map<std::string_view, ReadAndWrite> kinds = {
      {"ModelResponse", &read_and_write<llm::ModelResponse>},
      {"EmbeddingResponse", &read_and_write<llm::EmbeddingResponse>},
      {"ModelRequest", &read_and_write<llm::ModelRequest>},
      {"ChatMessage", &read_and_write<llm::ChatMessage>},
      {"ContentParts", &read_and_write<std::vector<llm::ContentPart>>},
      {"ImageSource", &read_and_write<llm::ImageSource>},
      {"ToolCall", &read_and_write<llm::ToolCall>},
      {"ToolOutput", &read_and_write<llm::ToolOutput>},
      {"LlmPayload", &read_and_write<llm::LlmPayload>},
      {"TokenUsage", &read_and_write<llm::TokenUsage>},
      {"RequestTiming", &read_and_write<llm::RequestTiming>},
      {"ReasoningTrace", &read_and_write<llm::ReasoningTrace>},
      {"Citation", &read_and_write<llm::Citation>},
      {"GeneratedImage", &read_and_write<llm::GeneratedImage>},
      {"GeneratedAudio", &read_and_write<llm::GeneratedAudio>},
      {"Artifact", &read_and_write<llm::Artifact>},
      {"MediaType", &read_and_write<llm::MediaType>},
      {"StreamChunk", &read_and_write<llm::StreamChunk>},
  };
  return kinds;
}

Ref read_record(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"kind"}, {"value"}, {"form", false}};
  static constexpr Signature signature("read_record", params);
  auto bound = bind<3>(signature, args, nargs, kwnames);
  const std::string_view kind = extract_string_view(bound[0], {"read_record", "kind"});
  const std::string_view form = bound[2] ? extract_string_view(bound[2], {"read_record", "form"}) : "json";
  const auto found = record_kinds().find(kind);
  // Thrown before the try block, so an unknown kind is not reported as a refusal by the reader.
  if (found == record_kinds().end()) throw PyErrWrap("unknown record kind " + std::string(kind));
  try {
    // The try covers both reading and writing. Only a JsonError is turned into ValueError; other
    // exceptions pass through unchanged.
    return found->second(bound[1], form);
  } catch (const codec::JsonError& e) {
    // The Python error must be set first, because throw_python_error then carries it out as a C++
    // exception.
    set_error_text(PyExc_ValueError, e.message());
    throw_python_error();
  }
}

// model_response_from_py(value, prefix): a ModelResponse object as a Python subclass's result is taken.
Ref response_from_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"value"}, {"prefix"}};
  static constexpr Signature signature("model_response_from_py", params);
  auto bound = bind<2>(signature, args, nargs, kwnames);
  const std::string prefix = extract_string(bound[1], {"model_response_from_py", "prefix"});
  // Goes from Python to the C++ record and back, so the test sees what the record kept and not the
  // object it passed in. The prefix is handed to the converter.
  return PyConv<llm::ModelResponse>::to_py(model_response_from_py(bound[0], prefix));
}

// stream_chunk_dict(chunk): the dict that completion streams yield for a chunk.
Ref stream_chunk_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"chunk"}};
  static constexpr Signature signature("stream_chunk_dict", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  try {
    // The argument is first read into a StreamChunk and the dict is built from that, so a value
    // the reader refuses ends as a ValueError and yields no partial dict.
    return stream_chunk_to_dict(read_from_py<llm::StreamChunk>(bound[0]));
  } catch (const codec::JsonError& e) {
    set_error_text(PyExc_ValueError, e.message());
    throw_python_error();
  }
}

}  // namespace

// The Python names come from the strings, not from the C++ functions: response_from_py is exposed
// as model_response_from_py, the name its own body uses for the C++ converter.
std::vector<PyMethodDef> model_types_testing_functions() {
  return {
      method<raise_model_error>("raise_model_error",
                                "raise_model_error($module, kind, message='m', *, road=1, provider='p', status=None, "
                                "endpoint='e', request_id=None, detail=None, raw_body='', retry_after_ms=None, "
                                "context=None)\n--\n\nRaise a model-layer error of the given variant."),
      method<call_raising>("call_raising", "call_raising($module, callback, road=1)\n--\n\n"),
      method<read_record>("read_record", "read_record($module, kind, value, form='json')\n--\n\n"),
      method<response_from_py>("model_response_from_py", "model_response_from_py($module, value, prefix)\n--\n\n"),
      method<stream_chunk_dict>("stream_chunk_dict", "stream_chunk_dict($module, chunk)\n--\n\n"),
  };
}

}  // namespace ploven::py
