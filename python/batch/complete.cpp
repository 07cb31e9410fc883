// `complete_batch`: every conversation built into a request on the caller's thread, then one task on the
// shared runtime that runs them all under the batch's bound, answered on the caller's asyncio loop.

#include "python/batch/batch.h"
#include "python/bind/asyncio.h"
#include "python/model/model.h"
#include "python/model/options.h"
#include "python/registry.h"
#include "python/types/classes.h"

namespace ploven::py {

namespace {

// Turns one Python call into a vector of requests, one per conversation and in the same order, and
// hands it with the model to the batch engine. Arguments are checked and converted first, so a bad
// one raises from the call itself, before any future exists. From then on the outcome reaches
// Python only through the returned future. The registration function below publishes this entry
// point together with its docstring and its stub types.
Ref complete_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The order here fixes the indices into `bound` below: 0 is the model, 4 the options. The last
  // three may be left out, as the `*` and the defaults in the docstring's signature show.
  static constexpr Param params[] = {
      {"model"}, {"requests"}, {"config", false, true}, {"concurrency", false, true}, {"options", false, true}};
  static constexpr Signature signature("complete_batch", params);
  auto bound = bind<5>(signature, args, nargs, kwnames);
  const char* fn = nullptr;  // the model layer's wording: "argument 'x': ..."
  expect_model(bound[0], {fn, "model"});
  std::vector<std::vector<llm::ChatMessage>> conversations;
  for (const Ref& conversation : extract_sequence(bound[1], {fn, "requests"})) {
    conversations.push_back(PyConv<std::vector<llm::ChatMessage>>::from_py(conversation.get(), {fn, "requests"}));
  }
  const std::optional<BatchConfigValue> config = PyConv<std::optional<BatchConfigValue>>::from_py(bound[2], {fn, "config"});
  // An omitted argument arrives as a null pointer and becomes 0. The value is converted even when
  // `config` is given, so a bad one still raises.
  const std::uint64_t concurrency = bound[3] ? PyConv<std::uint64_t>::from_py(bound[3], {fn, "concurrency"}) : 0;
  PyObject* options = bound[4] == Py_None ? nullptr : bound[4];
  // Checked once ahead of the loop, so options of the wrong type raise even when `requests` is
  // empty and no request gets built.
  if (options != nullptr) expect_instance<ModelOptionsValue>(options, model_options_type.get(), {fn, "options"});

  // The options are converted anew for every conversation; the messages were copied above.
  Ref no_messages = checked(PyTuple_New(0));
  std::vector<llm::ModelRequest> requests;
  requests.reserve(conversations.size());
  for (std::vector<llm::ChatMessage>& conversation : conversations) {
    llm::ModelRequest request = build_model_request(no_messages.get(), options, "complete_batch");
    // Replaces the messages built from the empty tuple. Request i always holds conversation i.
    request.messages = std::move(conversation);
    requests.push_back(std::move(request));
  }
  // A given config wins even with 0: `concurrency=4` beside a config holding 0 yields 0, which
  // means unlimited.
  const std::uint64_t effective = config ? config->concurrency : concurrency;
  llm::CompletionModelPtr model = model_as_completion_model(bound[0]);
  return into_future(llm::batch::complete_batch(std::move(model), std::move(requests), static_cast<std::size_t>(effective)),
                     [](llm::batch::BatchOutcome outcome) { return batch_result_into_py(std::move(outcome)); });
}

}  // namespace

void add_complete_batch_entry(PyObject* module) {
  using namespace stub;
  // Static because the function object CPython makes keeps a pointer to this definition. The `--`
  // line after the signature lets CPython split it off as `__text_signature__`.
  static PyMethodDef batch_def = method<complete_batch>(
      "complete_batch",
      "complete_batch(model, requests, *, config=None, concurrency=0, options=None)\n--\n\n"
      "Execute multiple completion requests in parallel with bounded concurrency.\n\n"
      "Each element of ``requests`` is a list of ``ChatMessage`` objects representing a\n"
      "single conversation. All conversations are dispatched to the model concurrently\n"
      "(up to the concurrency limit) and results are returned in the same order.\n\n"
      "Args:\n"
      "    model: The completion model to use.\n"
      "    requests: A list of message lists. Each inner list is one conversation.\n"
      "    config: Optional ``BatchConfig``; its concurrency wins over ``concurrency``.\n"
      "    concurrency: Maximum number of concurrent requests. ``0`` (the default)\n"
      "        means unlimited.\n"
      "    options: Optional ``ModelOptions`` applied to every request\n"
      "        (temperature, max_tokens, tools, etc.).\n\n"
      "Returns:\n"
      "    A ``BatchResult`` with per-request responses and aggregated usage/cost.\n\n"
      "Example:\n"
      "```python\n"
      ">>> result = await complete_batch(model, [[ChatMessage.user(\"Hi\")], [ChatMessage.user(\"Bye\")]],\n"
      "...                                concurrency=4)\n"
      ">>> result.success_count\n"
      "2\n"
      "```");
  // These stub types repeat the names and order of `params` and must change along with them.
  module_add_function(module, batch_def,
                      {function({{"model", own("Model")},
                                 {"requests", sequence(sequence(own("ChatMessage")))},
                                 {"config", optional(own("BatchConfig"))},
                                 {"concurrency", integer()},
                                 {"options", optional(own("ModelOptions"))}},
                                awaitable(own("BatchResult")))});
}

}  // namespace ploven::py
