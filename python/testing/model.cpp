// Hooks for the `Model` tests: an engine model that answers from a script and records its requests, so
// that Python tests see what each wrapper sent and how each engine failure reaches Python.

#include <deque>
#include <mutex>
#include <variant>

#include "llm/types/request_codec.h"
#include "platform/http/http.h"
#include "llm/tests/support/clip_request.h"
#include "llm/types/compute_codec.h"
#include "platform/codec/record_write.h"
#include "python/agent/agent.h"
#include "python/bind/asyncio.h"
#include "python/bind/fastcall_args.h"
#include "python/convert.h"
#include "python/model/defaults.h"
#include "python/model/model.h"
#include "python/model/options.h"
#include "python/testing/hooks.h"
#include "python/types/classes.h"

namespace ploven::py {
namespace {

/// The chunks of a scripted stream, handed out in order.
class ChunkList final : public llm::ChunkStream {
 public:
  explicit ChunkList(std::vector<llm::StreamChunk> chunks) : chunks_(std::move(chunks)) {}
  rt::Task<std::optional<llm::StreamChunk>> next() override {
    if (at_ >= chunks_.size()) co_return std::nullopt;
    co_return chunks_[at_++];
  }

 private:
  std::vector<llm::StreamChunk> chunks_;
  std::size_t at_ = 0;
};

/// Answers each call with the next script entry (the last one repeats); records every request. A stream
/// takes its entry the same way: a failure fails the opening, a reply streams its content one word a chunk,
/// the last chunk carrying the finish reason "stop".
class ScriptedModel final : public llm::CompletionModel {
 public:
  using Outcome = std::variant<ServiceError, llm::ModelResponse>;
  ScriptedModel(std::string id, std::vector<Outcome> script) : id_(std::move(id)), script_(script.begin(), script.end()) {}

  std::string model_id() const override { return id_; }
  rt::Task<llm::ModelResponse> complete(llm::ModelRequest request) override { co_return take(std::move(request)); }
  rt::Task<llm::ChunkStreamPtr> stream(llm::ModelRequest request) override {
    const llm::ModelResponse response = take(std::move(request));
    std::vector<llm::StreamChunk> chunks;
    std::size_t start = 0;
    const std::string text = response.content.value_or("");
    while (start < text.size()) {
      const std::size_t space = text.find(' ', start);
      const std::size_t end = space == std::string::npos ? text.size() : space + 1;
      llm::StreamChunk chunk;
      chunk.delta = text.substr(start, end - start);
      chunks.push_back(std::move(chunk));
      start = end;
    }
    if (chunks.empty()) chunks.emplace_back();
    chunks.back().finish_reason = "stop";
    co_return std::make_unique<ChunkList>(std::move(chunks));
  }
  std::vector<llm::ModelRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  llm::ModelResponse take(llm::ModelRequest request) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(request));
    Outcome outcome = script_.front();
    if (script_.size() > 1) script_.pop_front();
    if (auto* failure = std::get_if<ServiceError>(&outcome)) throw *failure;
    return std::get<llm::ModelResponse>(std::move(outcome));
  }

  std::string id_;
  mutable std::mutex mutex_;
  std::deque<Outcome> script_;
  std::vector<llm::ModelRequest> seen_;
};

/// "timeout", "auth", "validation", "rate_limited", "http:<status>", "unsupported".
ServiceError scripted_failure(const std::string& spec) {
  if (spec == "timeout") return ServiceError::timeout(1500);
  if (spec == "auth") return ServiceError::auth("bad key");
  if (spec == "validation") return ServiceError::validation("bad input");
  if (spec == "rate_limited") return ServiceError::rate_limited(1);
  if (spec == "unsupported") return ServiceError::unsupported("nope");
  if (spec.rfind("http:", 0) == 0) {
    return ServiceError::provider_http(ProviderHttpError{
        "scripted", static_cast<std::uint16_t>(std::stoi(spec.substr(5))), "https://api.test/v1", std::nullopt,
        std::nullopt, "{}", std::nullopt});
  }
  set_error_text(PyExc_ValueError, ("unknown failure " + spec));
  throw_python_error();
}

// scripted_model(script, model_id="scripted"): a Model; dict entries are replies, str entries failures.
Ref scripted_model(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"script"}, {"model_id", false}};
  static constexpr Signature signature("scripted_model", params);
  auto bound = bind<2>(signature, args, nargs, kwnames);
  std::vector<ScriptedModel::Outcome> script;
  for (const Ref& item : extract_sequence(bound[0], {"scripted_model", "script"})) {
    if (PyUnicode_Check(item.get())) {
      script.emplace_back(scripted_failure(extract_string(item.get(), {"scripted_model", "script"})));
    } else {
      script.emplace_back(model_response_from_py(item.get(), "script entry: "));
    }
  }
  if (script.empty()) {
    llm::ModelResponse ok;
    ok.content = "ok";
    ok.model = "scripted";
    script.emplace_back(std::move(ok));
  }
  std::string id = bound[1] ? extract_string(bound[1], {"scripted_model", "model_id"}) : "scripted";
  return model_into_py(std::make_shared<ScriptedModel>(std::move(id), std::move(script)));
}

// scripted_requests(model): the requests the scripted model behind `model` was given, as dicts.
Ref scripted_requests(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"model"}};
  static constexpr Signature signature("scripted_requests", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  auto* scripted = dynamic_cast<ScriptedModel*>(expect_model(bound[0], {"scripted_requests", "model"}).inner.get());
  if (scripted == nullptr) {
    PyErr_SetString(PyExc_TypeError, "not a scripted model");
    throw_python_error();
  }
  Ref list = Ref::steal(PyList_New(0));
  if (!list) throw_python_error();
  for (const llm::ModelRequest& request : scripted->seen()) {
    Ref item = json_to_py(codec::to_json_value(request), Trust::Untrusted);
    if (PyList_Append(list.get(), item.get()) < 0) throw_python_error();
  }
  return list;
}

// complete_with_defaults(model, defaults, messages): `model` behind the engine's defaults wrapper with the
// engine form of the `ProviderDefaults` bag, so that its Python hooks run as a provider would run them.
Ref complete_with_defaults(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"model"}, {"defaults"}, {"messages"}};
  static constexpr Signature signature("complete_with_defaults", params);
  auto bound = bind<3>(signature, args, nargs, kwnames);
  expect_model(bound[0], {"complete_with_defaults", "model"});
  const PyCompletionDefaults& bag = provider_defaults_value(bound[1], {"complete_with_defaults", "defaults"});
  auto wrapped = std::make_shared<llm::LlmProviderDefaults>(model_as_completion_model(bound[0]),
                                                            engine_provider_defaults(bag));
  return complete_with_model(std::move(wrapped), build_model_request(bound[2], nullptr));
}

using llm::testing::ClipRequest;

rt::Task<codec::Json> apply_clip_defaults(llm::RoleProviderDefaults<ClipRequest> bag, std::string operation,
                                          ClipRequest request) {
  try {
    co_await llm::defaults::apply_role_defaults(bag, operation, request);
  } catch (const ServiceError& error) {
    throw completion_error(error);
  }
  co_return codec::to_json_value(request);
}

// apply_role_defaults(bag, operation, request): the role bag's hooks on a request {"prompt", "model",
// "duration"}, as a provider of that role runs them; resolves to the request as the hooks left it.
Ref apply_role_defaults(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"bag"}, {"operation"}, {"request"}};
  static constexpr Signature signature("apply_role_defaults", params);
  auto bound = bind<3>(signature, args, nargs, kwnames);
  auto bag = engine_role_defaults<ClipRequest>(bound[0], {"apply_role_defaults", "bag"});
  std::string operation = extract_string(bound[1], {"apply_role_defaults", "operation"});
  ClipRequest request;
  try {
    request = codec::read_json_value<ClipRequest>(py_to_json(bound[2]));
  } catch (const codec::JsonError& error) {
    set_error_text(PyExc_ValueError, error.message());
    throw_python_error();
  }
  return into_future(apply_clip_defaults(std::move(bag), std::move(operation), std::move(request)),
                     [](codec::Json result) { return json_to_py(result, Trust::Untrusted); });
}

/// A provider stand-in over the real transport: POSTs the request's JSON to `url` and reads the reply body
/// as a model response. What a provider adds on top (its wire format) is left out.
class HttpJsonModel final : public llm::CompletionModel {
 public:
  explicit HttpJsonModel(std::string url)
      : url_(std::move(url)), client_(http::StockHttpClient::create(http::HttpClientConfig{})) {}
  std::string model_id() const override { return "http-json"; }
  rt::Task<llm::ModelResponse> complete(llm::ModelRequest request) override {
    http::HttpHeaders headers;
    headers.emplace_back("content-type", "application/json");
    http::HttpRequest post(http::HttpMethod::Post, url_, std::move(headers), codec::to_json_text(request));
    http::HttpResponse response = co_await client_->send(std::move(post));
    if (response.status != 200) throw ServiceError::provider("http-json", "status " + std::to_string(response.status));
    try {
      co_return codec::read_json_text<llm::ModelResponse>(response.body);
    } catch (const codec::JsonError& error) {
      throw ServiceError::serialization(error.message());
    }
  }
  rt::Task<llm::ChunkStreamPtr> stream(llm::ModelRequest) override {
    throw ServiceError::unsupported("http-json streams");
  }

 private:
  std::string url_;
  std::shared_ptr<http::StockHttpClient> client_;
};

// http_json_model(url): a Model whose provider POSTs each request to `url` and reads the reply as JSON.
Ref http_json_model(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"url"}};
  static constexpr Signature signature("http_json_model", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  return model_into_py(std::make_shared<HttpJsonModel>(extract_string(bound[0], {"http_json_model", "url"})));
}

// agent_run_without_tool_loop(model, messages, tools): `run_agent` whose tools were given no event loop to
// call their handlers on, so that each tool call fails in the road to Python itself.
Ref agent_run_without_tool_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"model"}, {"messages"}, {"tools"}};
  static constexpr Signature signature("agent_run_without_tool_loop", params);
  auto bound = bind<3>(signature, args, nargs, kwnames);
  const char* fn = "agent_run_without_tool_loop";
  std::vector<llm::ChatMessage> messages = PyConv<std::vector<llm::ChatMessage>>::from_py(bound[1], {fn, "messages"});
  std::vector<ToolDefValue> tools = extract_tool_defs(bound[2], {fn, "tools"});
  llm::agent::AgentConfig config;
  config.tools = tool_adapters(tools, Locals{});
  return start_agent_run(model_as_completion_model(bound[0]), std::move(messages), std::move(config), nullptr,
                         capture_locals());
}

}  // namespace

std::vector<PyMethodDef> model_testing_functions() {
  return {
      method<scripted_model>("scripted_model", "scripted_model($module, script, model_id='scripted')\n--\n\n"),
      method<scripted_requests>("scripted_requests", "scripted_requests($module, model)\n--\n\n"),
      method<agent_run_without_tool_loop>("agent_run_without_tool_loop",
                                          "agent_run_without_tool_loop($module, model, messages, tools)\n--\n\n"),
      method<http_json_model>("http_json_model", "http_json_model($module, url)\n--\n\n"),
      method<apply_role_defaults>("apply_role_defaults", "apply_role_defaults($module, bag, operation, request)\n--\n\n"),
      method<complete_with_defaults>("complete_with_defaults",
                                     "complete_with_defaults($module, model, defaults, messages)\n--\n\n"),
  };
}

}  // namespace ploven::py
