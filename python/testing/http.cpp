// Test hooks for the HTTP transport: handles on new stock clients, and sends through them from Python over
// the asyncio bridge (the tests and the HTTP benchmark use them until providers hand out clients).

#include <string>

#include "platform/http/http.h"
#include "python/bind/fastcall_args.h"
#include "python/bind/asyncio.h"
#include "python/bind/class.h"
#include "python/dict_items.h"
#include "python/error.h"
#include "python/testing/hooks.h"
#include "python/types/http_client.h"

namespace ploven::py {
namespace {

// http_client(config=None): a handle on a new stock client.
Ref new_client(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"config", false}};
  static constexpr Signature signature("http_client", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  http::HttpClientConfig config;
  // A missing argument is a null slot and None is a real object, so both are tested; either one
  // keeps the default configuration.
  if (bound[0] != nullptr && bound[0] != Py_None) config = PyConv<http::HttpClientConfig>::from_py(bound[0], {"http_client", "config"});
  // Every call creates a client, so http_same_client is False for the handles of two calls, even
  // with equal configurations.
  return wrap_http_client(http::StockHttpClient::create(std::move(config)));
}

// http_client_again(handle): a second handle on the same client.
Ref client_again(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"handle"}};
  static constexpr Signature signature("http_client_again", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  // Wraps the client found in the handle instead of creating one, so http_same_client is True for
  // the old and the new handle.
  return wrap_http_client(http_client_of(bound[0], {"http_client_again", "handle"}));
}

// http_same_client(a, b): whether two handles hold one client.
Ref same_client(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"a"}, {"b"}};
  static constexpr Signature signature("http_same_client", params);
  auto bound = bind<2>(signature, args, nargs, kwnames);
  return to_python_bool(http_client_of(bound[0], {"http_same_client", "a"}) ==
                        http_client_of(bound[1], {"http_same_client", "b"}));
}

// Compares the text with the name of each listed method, exactly and with case, so "get" does not
// match "GET". A method added to the enum is refused here until it is added to this list too.
http::HttpMethod method_of(PyObject* value, ArgName where) {
  std::string name = extract_string(value, where);
  for (http::HttpMethod method : {http::HttpMethod::Get, http::HttpMethod::Post, http::HttpMethod::Put,
                                 http::HttpMethod::Delete, http::HttpMethod::Patch}) {
    if (http::http_method_name(method) == name) return method;
  }
  // A str that names no method has the right type but a wrong value, hence ValueError and not the
  // TypeError of the argument readers.
  PyErr_Format(PyExc_ValueError, "unknown HTTP method %s", name.c_str());
  throw_python_error();
}

// Gives a list of (name, value) tuples and not a dict, so the order of the headers and repeated
// names are kept.
Ref headers_to_python(const http::HttpHeaders& headers) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(headers.size())));
  if (!list) throw_python_error();
  for (size_t i = 0; i < headers.size(); ++i) {
    // The two converted strings are temporaries that live to the end of this statement;
    // PyTuple_Pack takes references of its own.
    Ref pair = Ref::steal(PyTuple_Pack(2, to_python(headers[i].first).get(), to_python(headers[i].second).get()));
    if (!pair) throw_python_error();
    // PyList_SET_ITEM steals the reference, so the pair is released to it; with get() the tuple
    // would be freed twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return list;
}

// The size is passed explicitly, so zero bytes and bytes that are not valid UTF-8 come through
// unchanged.
Ref bytes_of(const std::string& data) {
  Ref out = Ref::steal(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
  if (!out) throw_python_error();
  return out;
}

// (handle, method, url, headers=None, body=None) as a request.
struct SendArgs {
  // A share in the client, so that it stays alive during the request even if Python drops the
  // handle meanwhile.
  std::shared_ptr<http::HttpClient> client;
  http::HttpRequest request;
};

// Reads the arguments of both send hooks; `name` puts the calling hook into the error messages,
// which is why the signature cannot be a static constant as in the hooks above.
SendArgs send_args(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"handle"}, {"method"}, {"url"}, {"headers", false}, {"body", false}};
  const Signature signature(name, params);
  auto bound = bind<5>(signature, args, nargs, kwnames);
  SendArgs out;
  out.client = http_client_of(bound[0], {name, "handle"});
  out.request.method = method_of(bound[1], {name, "method"});
  out.request.url = extract_string(bound[2], {name, "url"});
  if (bound[3] != nullptr && bound[3] != Py_None) {
    for (const Ref& pair : extract_sequence(bound[3], {name, "headers"})) {
      std::vector<Ref> items = extract_sequence(pair.get(), {name, "headers"});
      // Each header must have exactly two items: ("a", "b") is accepted, ("a", "b", "c") raises a
      // TypeError.
      if (items.size() != 2) throw_wrong_type({name, "headers"}, "(name, value) pair", pair.get());
      out.request.headers.emplace_back(extract_string(items[0].get(), {name, "headers"}),
                                       extract_string(items[1].get(), {name, "headers"}));
    }
  }
  if (bound[4] != nullptr && bound[4] != Py_None) {
    // Bytes are copied as they are, with their length; anything else has to pass as a str. When
    // the body is missing or None, the request keeps its default one.
    if (PyBytes_Check(bound[4])) {
      out.request.body = std::string(PyBytes_AS_STRING(bound[4]), static_cast<size_t>(PyBytes_GET_SIZE(bound[4])));
    } else {
      out.request.body = extract_string(bound[4], {name, "body"});
    }
  }
  return out;
}

// Both parameters are taken by value so that they live in the coroutine frame: http_send returns
// while the request is still under way, and references to its locals would dangle.
rt::Task<http::HttpResponse> send_task(std::shared_ptr<http::HttpClient> client, http::HttpRequest request) {
  co_return co_await client->send(std::move(request));
}

// Passed to into_future as the converter of the finished response; streamed_to_python also uses it
// for the head.
Ref response_to_python(http::HttpResponse response) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) throw_python_error();
  set_item(dict.get(), "status", to_python(static_cast<std::uint64_t>(response.status)));
  set_item(dict.get(), "headers", headers_to_python(response.headers));
  set_item(dict.get(), "body", bytes_of(response.body));
  return dict;
}

// http_send(handle, method, url, headers=None, body=None): awaitable of {"status", "headers", "body"}.
Ref http_send(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // All arguments are converted before the future is made, so a wrong one raises at the call and
  // not at the await.
  SendArgs send = send_args("http_send", args, nargs, kwnames);
  return into_future(send_task(std::move(send.client), std::move(send.request)), &response_to_python);
}

struct StreamedResponse {
  // Carries the status and headers; its body stays empty, because the data goes into `chunks`.
  http::HttpResponse head;
  std::vector<std::string> chunks;
  std::optional<std::string> error;  // the failure that ended the body, if any
};

rt::Task<StreamedResponse> stream_task(std::shared_ptr<http::HttpClient> client, http::HttpRequest request) {
  // Stands outside the try block, so a failure before the response head arrives fails the
  // awaitable itself. Only a ServiceError while the body is read ends up in `error`.
  http::HttpStreamingResponse response = co_await client->send_streaming(std::move(request));
  StreamedResponse out{{response.status, std::move(response.headers), {}}, {}, std::nullopt};
  try {
    while (auto chunk = co_await response.body.next()) out.chunks.push_back(std::move(*chunk));
  } catch (const ServiceError& error) {
    // Chunks received before the failure are kept: if two arrive and the third read fails, the
    // result has two chunks and the error text.
    out.error = error.what();
  }
  co_return out;
}

Ref streamed_to_python(StreamedResponse streamed) {
  // The dict built from the head also has a "body" entry, which is empty bytes here.
  Ref dict = response_to_python(std::move(streamed.head));
  Ref chunks = Ref::steal(PyList_New(0));
  if (!chunks) throw_python_error();
  for (const std::string& chunk : streamed.chunks) {
    if (PyList_Append(chunks.get(), bytes_of(chunk).get()) < 0) throw_python_error();
  }
  set_item(dict.get(), "chunks", std::move(chunks));
  // None means that the body was read to its end.
  set_item(dict.get(), "error", streamed.error ? to_python(*streamed.error) : none());
  return dict;
}

// http_send_streaming(handle, method, url, headers=None, body=None): awaitable of {"status", "headers",
// "chunks", "error"}, the body read chunk by chunk as the transport delivered it.
Ref http_send_streaming(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SendArgs send = send_args("http_send_streaming", args, nargs, kwnames);
  return into_future(stream_task(std::move(send.client), std::move(send.request)), &streamed_to_python);
}

}  // namespace

// The text before "--" in each docstring is the signature CPython shows, so it has to follow
// changes of the params arrays.
std::vector<PyMethodDef> http_testing_functions() {
  return {
      method<new_client>("http_client", "http_client($module, config=None)\n--\n\n"),
      method<client_again>("http_client_again", "http_client_again($module, handle)\n--\n\n"),
      method<same_client>("http_same_client", "http_same_client($module, a, b)\n--\n\n"),
      method<http_send>("http_send", "http_send($module, handle, method, url, headers=None, body=None)\n--\n\n"),
      method<http_send_streaming>("http_send_streaming",
                                  "http_send_streaming($module, handle, method, url, headers=None, body=None)\n--\n\n"),
  };
}

}  // namespace ploven::py
