// The Python `ModelRequest`: one provider-agnostic chat request built explicitly by a caller and
// handed to code that takes a whole request.

#include "python/types/classes.h"

namespace ploven::py {

namespace {

using llm::ModelRequest;

// The repr carries the number of messages and not their text, so a request with three messages
// adds `3` and the output stays short however long the conversation is.
void append_message_count(std::string& out, const ModelRequest& request) { out += std::to_string(request.messages.size()); }
// No tools gives `0` here, so the repr does not tell an omitted `tools` from an empty list.
void append_tool_count(std::string& out, const ModelRequest& request) { out += std::to_string(request.tools.size()); }

// This function, not its result, is the template argument of the type slot below, so the
// description is built on the first call. Later calls return the same object.
const RecordClass<ModelRequest>& model_request_class() {
  using R = ModelRequest;
  // `messages` is the one field without a default, so a caller has to pass it; the others can be
  // left out. With keyword-only construction, the order of the fields is not part of the calling
  // contract.
  static const RecordClass<R> c{
      .name = "ModelRequest",
      .doc = "A provider-agnostic chat-completion request: messages, tool definitions, sampling options, a\n"
             "response-format hint, a model override and output modalities.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&R::messages>("messages", "The conversation messages."),
                 list_attr<&R::tools>("tools", "Tool definitions available to the model.").or_default("None"),
                 attr<&R::temperature>("temperature", "Sampling temperature, if set.").or_default("None"),
                 attr<&R::max_tokens>("max_tokens", "Maximum output tokens, if set.").or_default("None"),
                 attr<&R::top_p>("top_p", "Nucleus sampling parameter, if set.").or_default("None"),
                 attr<&R::response_format>("response_format",
                                           "JSON schema / response-format hint, returned as a Python dict.")
                     .or_default("None"),
                 attr<&R::model>("model", "Model override for this request, if set.").or_default("None"),
                 attr<&R::modalities>("modalities", "Output modalities (`[\"text\"]`, `[\"image\", \"text\"]`, ...), if set.")
                     .or_default("None")},
      .repr = {{"messages", &append_message_count},
               {"tools", &append_tool_count},
               repr_of<&R::temperature>("temperature"),
               repr_of<&R::max_tokens>("max_tokens")},
  };
  return c;
}

}  // namespace

// The slot receives the address of a spec function, so defining it does not itself build the class
// description.
TypeSlot model_request_type(&record_class_spec<ModelRequest, model_request_class>);

}  // namespace ploven::py
