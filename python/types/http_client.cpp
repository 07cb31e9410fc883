// HttpClient (a base for transports written in Python), HttpClientConfig and HttpClientHandle.

#include "python/types/http_client.h"

#include <cmath>
#include <string>

#include "python/abstract_base.h"
#include "python/add_classes.h"
#include "python/bind/asyncio.h"
#include "python/method_forms.h"
#include "python/registry.h"

namespace ploven::py {
namespace {

using http::HttpClientConfig;
using http::HttpDuration;

// ---- HttpClient ----

constexpr Param kRequestParam[] = {{"request"}};

// The base's methods: awaitable on the running loop, failing when awaited.
template <const char* Name, const char* Message>
Ref not_overridden(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Each pairing of Name and Message is its own instantiation, so this static signature belongs to
  // one method and carries that method's name.
  static constexpr Signature signature(Name, kRequestParam);
  // The bound value is dropped: the call is made only to check the arguments. A missing or surplus
  // argument is thus reported when the method is called, before any awaitable exists.
  bind<1>(signature, args, nargs, kwnames);
  require_awaitable_loop();
  // The throw sits inside the lambda, so the error comes out through the awaitable and not from
  // the call itself. The lambda needs no capture because Message is a template argument, and it
  // spells out its return type because its body has no return statement to deduce one from.
  return detail::ready_from([]() -> Ref { throw_not_overridden(Message); });
}

// Named arrays rather than literals: a string literal cannot be a template argument, while an
// array with static storage can.
constexpr char kSend[] = "send";
constexpr char kSendStreaming[] = "send_streaming";
constexpr char kSendMessage[] = "subclass must override send()";
constexpr char kSendStreamingMessage[] = "subclass must override send_streaming()";

// The description is built once, on the first call, and the same object is returned afterwards.
const ClassSpec& http_client_spec() {
  static const ClassSpec spec = [] {
    // The common base description comes first; the methods and stub below are then set on top of
    // it.
    ClassSpec s = subclassable_base_spec(
        "HttpClient",
        "HttpClient()\n--\n\n"
        "Abstract base for an HTTP transport written in Python.\n\n"
        "Subclasses override two asynchronous methods:\n\n"
        "- ``send(request)`` returns the fully buffered response as a dict with the\n"
        "  keys ``\"status\"`` (an int), ``\"headers\"`` (a list of ``(name, value)``\n"
        "  string pairs) and ``\"body\"`` (bytes);\n"
        "- ``send_streaming(request)`` returns an async iterator of ``bytes`` chunks.",
        &argumentless_base_new);
    s.methods = {
        method<not_overridden<kSend, kSendMessage>>(
            "send",
            "send($self, request)\n--\n\n"
            "Send a request and return a fully-buffered response.\n\n"
            "Subclasses must override. Default implementation raises\n``NotImplementedError``."),
        method<not_overridden<kSendStreaming, kSendStreamingMessage>>(
            "send_streaming",
            "send_streaming($self, request)\n--\n\n"
            "Send a request and return a streaming response.\n\n"
            "Subclasses must override. Default implementation raises\n``NotImplementedError``."),
    };
    using namespace stub;
    // The type stub is written by hand beside the method table. A change to a method's parameters
    // or result has to be made in both, since nothing here derives one from the other.
    s.stub = {constructor({}),
              method("send", {{"request", object()}}, awaitable(dict(str(), any()))),
              method("send_streaming", {{"request", object()}},
                     awaitable(Type{"typing.AsyncIterator[builtins.bytes]", {"typing"}}))};
    return s;
  }();
  return spec;
}

// ---- HttpClientConfig ----

// The longest duration the transport holds (its nanoseconds fill a signed 64-bit count).
constexpr double kMaxSeconds = 9'223'372'036.0;

/// Seconds as a duration rounded to the nearest nanosecond; ValueError naming `name` when the value has
/// no duration (negative, not a number, infinite, or too long).
std::optional<HttpDuration> to_duration(std::optional<double> seconds, const char* name) {
  // An empty value means no limit and passes through unchecked, so None never reaches the range
  // test.
  if (!seconds) return std::nullopt;
  double value = *seconds;
  // With the bound excluded, the largest accepted whole part is 9223372035. Even if the fraction
  // rounds up to a full second the count is 9223372036000000000, still below the signed 64-bit
  // maximum of 9223372036854775807.
  if (!std::isfinite(value) || value < 0 || value >= kMaxSeconds) {
    // The limit is written out in this text, so it has to change together with kMaxSeconds.
    std::string message = std::string(name) + " must be a finite, non-negative number of seconds below 9223372036";
    // The Python error must be set before the throw, which only carries an error already in place.
    set_error_text(PyExc_ValueError, message);
    throw_python_error();
  }
  // Whole seconds and fraction are converted apart, so the multiplication of the seconds is done
  // exactly in integers. For 1.5 this gives whole 1 and nanos 500000000, in total 1500000000.
  double whole = std::floor(value);
  // Rounding may yield a full 1000000000, as for 1.9999999999; the addition below then carries it
  // into the seconds and the result is exactly 2 seconds.
  auto nanos = static_cast<std::int64_t>(std::llround((value - whole) * 1e9));
  return HttpDuration(static_cast<std::int64_t>(whole) * 1'000'000'000 + nanos);
}

/// A duration as Python's float seconds: the seconds plus the nanoseconds divided by 1e9.
double to_seconds(HttpDuration duration) {
  // The count is split before it becomes floating point, because a large count of nanoseconds
  // exceeds what a double holds exactly. For 1500000000 the parts are 1 and 500000000, which give
  // 1.5.
  std::int64_t ns = duration.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// Keeps "no limit" empty, so that the getters and the repr show it as an absent value and not as
// zero seconds.
std::optional<double> seconds_of(const std::optional<HttpDuration>& duration) {
  if (!duration) return std::nullopt;
  return to_seconds(*duration);
}

// The flags after each name are "required" and "keyword only": all three may be left out, and none
// can be passed by position.
constexpr Param kConfigParams[] = {
    {"request_timeout", false, true}, {"connect_timeout", false, true}, {"user_agent", false, true}};
constexpr Signature kConfigSignature("HttpClientConfig", kConfigParams);

// Each argument is checked as it is taken; the time-outs become durations once all three are taken.
Ref config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto bound = bind_tuple<3>(kConfigSignature, args, kwargs);
  // Three cases are kept apart: an omitted argument takes the default, an explicit None means no
  // limit, and anything else must convert to a float. HttpClientConfig() therefore has limits of
  // 60 and 10 seconds, while request_timeout=None has no request limit.
  auto seconds = [](PyObject* value, const char* name, double omitted) -> std::optional<double> {
    if (value == nullptr) return omitted;
    if (value == Py_None) return std::nullopt;
    return float_argument(value, {"HttpClientConfig", name});
  };
  std::optional<double> request = seconds(bound[0], "request_timeout", 60.0);
  std::optional<double> connect = seconds(bound[1], "connect_timeout", 10.0);
  std::optional<std::string> agent;
  // Unlike the time-outs, an omitted user agent and an explicit None mean the same here: the field
  // stays empty.
  if (bound[2] != nullptr && bound[2] != Py_None) agent = extract_string(bound[2], {"HttpClientConfig", "user_agent"});
  // The range checks run only now. With request_timeout=-1 and a user_agent of the wrong type, the
  // user_agent error is the one raised. Braced initialisation runs left to right, so of two bad
  // time-outs request_timeout is reported first.
  HttpClientConfig config{to_duration(request, "request_timeout"), to_duration(connect, "connect_timeout"),
                          std::move(agent)};
  // Wraps under the type that was called, not under a fixed class.
  return wrap(type, std::make_shared<HttpClientConfig>(std::move(config)));
}

// The getters compute from the stored duration on each read, so Python sees the value after
// rounding: 0.1234567891 reads back as 0.123456789.
Ref request_timeout_of(const HttpClientConfig& c) { return PyConv<std::optional<double>>::to_py(seconds_of(c.request_timeout)); }
Ref connect_timeout_of(const HttpClientConfig& c) { return PyConv<std::optional<double>>::to_py(seconds_of(c.connect_timeout)); }
Ref user_agent_of(const HttpClientConfig& c) { return PyConv<std::optional<std::string>>::to_py(c.user_agent); }

std::string config_repr(const HttpClientConfig& c) {
  std::string out = "HttpClientConfig(request_timeout=";
  append_repr(out, seconds_of(c.request_timeout));
  out += ", connect_timeout=";
  append_repr(out, seconds_of(c.connect_timeout));
  out += ", user_agent=";
  append_repr(out, c.user_agent);
  return out + ")";
}

Ref config_unlimited(PyObject*) { return PyConv<HttpClientConfig>::to_py(HttpClientConfig::unlimited()); }

// The fields go through getter functions because the stored durations differ from the float
// seconds that Python sees.
const RecordClass<HttpClientConfig>& http_client_config_class() {
  static const RecordClass<HttpClientConfig> c{
      .name = "HttpClientConfig",
      .doc = "Configuration of the HTTP transport: request timeout, connect timeout and\n"
             "User-Agent. Timeouts are in seconds; ``None`` means no limit.",
      .fields = {computed<HttpClientConfig>("request_timeout", &request_timeout_of, stub::optional(stub::floating()),
                                            "Maximum wall-clock duration of a single request (seconds).\n"
                                            "`None` = unlimited."),
                 computed<HttpClientConfig>("connect_timeout", &connect_timeout_of, stub::optional(stub::floating()),
                                            "Maximum duration of the connection-establishment phase (seconds).\n"
                                            "`None` = unlimited."),
                 computed<HttpClientConfig>("user_agent", &user_agent_of, stub::optional(stub::str()),
                                            "User-Agent header, when set. `None` falls back to the underlying\n"
                                            "client's default User-Agent.")},
      .new_body = &config_new,
      .signature = "HttpClientConfig(*, request_timeout=..., connect_timeout=..., user_agent=None)",
      .repr_text = &config_repr,
      .methods = {static_noargs_method<config_unlimited>(
          "unlimited",
          "unlimited()\n--\n\n"
          "Construct a config with neither request nor connect timeout. Useful\n"
          "for long-polling style endpoints that hold the connection open\n"
          "indefinitely.")},
      .stub = {stub::constructor({{"request_timeout", stub::optional(stub::floating())},
                                  {"connect_timeout", stub::optional(stub::floating())},
                                  {"user_agent", stub::optional(stub::str())}}),
               stub::method("unlimited", {}, stub::own("HttpClientConfig"))},
  };
  return c;
}

// ---- HttpClientHandle ----

std::string handle_repr(const HttpClientHandleValue& handle) {
  // Prefers the client's configuration and falls back to the client's own description when it
  // reports none.
  std::optional<HttpClientConfig> config = handle.client->config();
  return "HttpClientHandle(" + (config ? config->debug() : handle.client->debug()) + ")";
}

// Construct::None leaves Python without a constructor; handles come from wrap_http_client.
const RecordClass<HttpClientHandleValue>& http_client_handle_class() {
  static const RecordClass<HttpClientHandleValue> c{
      .name = "ploven.HttpClientHandle",
      .doc = "Opaque handle on the shared HTTP client of a provider, as its\n"
             "``http_client()`` returns it. The handle holds the provider's own client\n"
             "(not a copy), so the client lives as long as its last holder.",
      .construct = Construct::None,
      .repr_text = &handle_repr,
  };
  return c;
}

}  // namespace

// The slots stand outside the unnamed namespace because the header declares them extern for other
// code.
TypeSlot http_client_type(&http_client_spec);
TypeSlot http_client_config_type(&record_class_spec<HttpClientConfig, http_client_config_class>);
TypeSlot http_client_handle_type(&record_class_spec<HttpClientHandleValue, http_client_handle_class>);

// The client must not be null, since handle_repr calls it without a test.
Ref wrap_http_client(std::shared_ptr<http::HttpClient> client) {
  return wrap(http_client_handle_type.get(), std::make_shared<HttpClientHandleValue>(HttpClientHandleValue{std::move(client)}));
}

// Returns a shared pointer of its own, so the client stays alive for the caller even after the
// Python handle is gone.
std::shared_ptr<http::HttpClient> http_client_of(PyObject* handle, ArgName where) {
  return expect_instance<HttpClientHandleValue>(handle, http_client_handle_type.get(), where).value->client;
}

void add_http_client_entries(PyObject* module) {
  module_add_classes(module, {&http_client_type, &http_client_config_type, &http_client_handle_type});
}

}  // namespace ploven::py
