// The Python classes of chat messages: `ChatMessage`, `ContentPart` and the `Role` constants, and the
// message-list conversions every class with a `messages` parameter or result uses.

#include "python/error.h"
#include "python/method_forms.h"
#include "python/registry.h"
#include "python/types/classes.h"
#include "python/types/string_constants.h"
#include "platform/codec/text.h"

namespace ploven::py {

namespace {

using llm::ChatMessage;
using llm::ContentPart;
using llm::ImageSource;
using llm::Role;

// ---- Role ----

const StringConstant kRoleConstants[] = {{"SYSTEM", llm::role_name(Role::System)},
                                         {"USER", llm::role_name(Role::User)},
                                         {"ASSISTANT", llm::role_name(Role::Assistant)},
                                         {"TOOL", llm::role_name(Role::Tool)}};

const ClassSpec& role_spec() {
  static const ClassSpec spec = string_constants_spec<kRoleConstants>(
      "Role",
      "Role constants for chat messages.\n\n"
      "Example::\n\n"
      "    ChatMessage(Role.USER, \"Hello\")");
  return spec;
}

// ---- ContentPart ----

std::string part_repr(const ContentPart& part) {
  // The text is inserted as it stands, without escaping or shortening, so quotes and line breaks
  // in it appear unchanged.
  if (const auto* text = part.get_if<llm::TextPart>()) return "ContentPart.text(text='" + text->text + "')";
  // Indexed by the position of the alternative held in the part, so the names must follow the
  // order of the variant's alternatives and cover each one. The "text" entry is not used, as text
  // parts have returned above, but it keeps the others at their index.
  static constexpr std::string_view kNames[] = {"text", "image", "file", "audio", "video"};
  return "ContentPart(" + std::string(kNames[part.value.index()]) + ")";
}

// The keyword-only string arguments of a factory, read in signature order; an omitted optional one is
// empty.
template <size_t N>
std::array<std::optional<std::string>, N> string_arguments(const char* function, const Param (&params)[N],
                                                           PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Built anew on each call and not static: the template varies only with N, so factories with
  // equally many parameters share this code. A static signature would keep the name of whichever
  // factory ran first and report the others' errors under it.
  const Signature signature(function, params);
  // An optional parameter that was not passed has no object in its place; the optional conversion
  // below turns that into an empty value.
  auto bound = bind<N>(signature, args, nargs, kwnames);
  std::array<std::optional<std::string>, N> out;
  for (size_t i = 0; i < N; ++i) {
    // An optional parameter takes None; a required one takes a str only.
    if (params[i].required) {
      // A required entry is always filled when the function returns, which is what lets the
      // factories dereference it without a test.
      out[i] = extract_string(bound[i], {function, params[i].name});
    } else {
      out[i] = PyConv<std::optional<std::string>>::from_py(bound[i], {function, params[i].name});
    }
  }
  return out;
}

// The two flags mean "required" and "keyword only". The first also decides in string_arguments
// whether None is accepted.
constexpr Param kTextParam[] = {{"text", true, true}};
// The media type may be omitted for a URL but is required with base64 data, see kDataParams.
constexpr Param kUrlParams[] = {{"url", true, true}, {"media_type", false, true}};
constexpr Param kUrlParam[] = {{"url", true, true}};
constexpr Param kDataParams[] = {{"data", true, true}, {"media_type", true, true}};

// Dereferences text without a test because kTextParam marks it as required. If a parameter is made
// optional, the factory that reads it has to handle the empty case.
Ref part_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto [text] = string_arguments("text", kTextParam, args, nargs, kwnames);
  return PyConv<ContentPart>::to_py(ContentPart::text(std::move(*text)));
}

// An omitted media type stays empty in the part; no type is derived from the URL here.
Ref part_image_url(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto [url, media_type] = string_arguments("image_url", kUrlParams, args, nargs, kwnames);
  return PyConv<ContentPart>::to_py({llm::ImageContent{ImageSource::url(std::move(*url)), std::move(media_type)}});
}

// The data is handed on as given: this function neither decodes it nor checks that it is valid
// base64.
Ref part_image_base64(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto [data, media_type] = string_arguments("image_base64", kDataParams, args, nargs, kwnames);
  return PyConv<ContentPart>::to_py({llm::ImageContent{ImageSource::base64(std::move(*data)), std::move(media_type)}});
}

// One body serves audio and video. Both take their source as an ImageSource, just as images do.
template <class Media>
Ref part_media_url(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Every type other than AudioContent gets the video name, so using the template with a third
  // type would need a further case here, or its errors would speak of video_url.
  constexpr const char* name = std::is_same_v<Media, llm::AudioContent> ? "audio_url" : "video_url";
  auto [url] = string_arguments(name, kUrlParam, args, nargs, kwnames);
  // The media type is the second member and stays empty because this factory has no parameter for
  // it.
  return PyConv<ContentPart>::to_py({Media{ImageSource::url(std::move(*url)), std::nullopt, std::nullopt}});
}

// In contrast to the URL form the media type is required, so the second member is always set; the
// third is left empty.
template <class Media>
Ref part_media_base64(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* name = std::is_same_v<Media, llm::AudioContent> ? "audio_base64" : "video_base64";
  auto [data, media_type] = string_arguments(name, kDataParams, args, nargs, kwnames);
  return PyConv<ContentPart>::to_py({Media{ImageSource::base64(std::move(*data)), std::move(media_type), std::nullopt}});
}

// These entries mirror the factories listed in content_part_class: same names, same parameters,
// same optional ones. They are maintained by hand, so a change to a factory has to be repeated
// here.
stub::Records content_part_stubs() {
  using namespace stub;
  const Type part = own("ContentPart");
  return {method("text", {{"text", str()}}, part),
          method("image_url", {{"url", str()}, {"media_type", optional(str())}}, part),
          method("image_base64", {{"data", str()}, {"media_type", str()}}, part),
          method("audio_url", {{"url", str()}}, part),
          method("audio_base64", {{"data", str()}, {"media_type", str()}}, part),
          method("video_url", {{"url", str()}}, part),
          method("video_base64", {{"data", str()}, {"media_type", str()}}, part)};
}

// The class declares no fields. Python code can create parts, pass them on and print them, but
// cannot read their content back through attributes.
const RecordClass<ContentPart>& content_part_class() {
  static const RecordClass<ContentPart> c{
      .name = "ContentPart",
      .repr_text = &part_repr,
      .methods = {
          static_method<part_text>("text", "text(*, text)\n--\n\nCreate a text content part."),
          static_method<part_image_url>("image_url",
                                        "image_url(*, url, media_type=None)\n--\n\nCreate an image content part from a URL."),
          static_method<part_image_base64>(
              "image_base64", "image_base64(*, data, media_type)\n--\n\nCreate an image content part from base64 data."),
          static_method<part_media_url<llm::AudioContent>>("audio_url",
                                                           "audio_url(*, url)\n--\n\nCreate an audio content part from a URL."),
          static_method<part_media_base64<llm::AudioContent>>(
              "audio_base64",
              "audio_base64(*, data, media_type)\n--\n\nCreate an audio content part from base64-encoded data."),
          static_method<part_media_url<llm::VideoContent>>("video_url",
                                                           "video_url(*, url)\n--\n\nCreate a video content part from a URL."),
          static_method<part_media_base64<llm::VideoContent>>(
              "video_base64",
              "video_base64(*, data, media_type)\n--\n\nCreate a video content part from base64-encoded data."),
      },
      .stub = content_part_stubs(),
  };
  return c;
}

// ---- ChatMessage ----

ChatMessage message_with_parts(Role role, std::vector<ContentPart> parts) {
  // Only role and content are set; all other members keep their defaults. A caller that needs a
  // call id or a name adds it afterwards, as tool_result_parts does.
  ChatMessage message;
  message.role = role;
  message.content.value = std::move(parts);
  return message;
}

// Needed only by the constructor, where the role arrives as text. The factories fix the role at
// compile time and cannot fail this way.
Role parse_role(const std::string& name) {
  if (auto role = llm::role_from_name(name)) return *role;
  throw BindingError(BindingError::Kind::InvalidArgument,
                     "unknown role: " + codec::quoted_value(name) + " (expected system, user, assistant, or tool)");
}

Ref message_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // No parameter is required and none is keyword-only, so ChatMessage("user", "Hello") and
  // ChatMessage(content="Hello") both work.
  static constexpr Param params[] = {{"role", false}, {"content", false}, {"parts", false}};
  static constexpr Signature signature("ChatMessage", params);
  auto bound = bind_tuple<3>(signature, args, kwargs);
  // Only an omitted role becomes "user". An explicit None is not treated as omitted and goes to
  // extract_string like any other object.
  const std::string role = bound[0] ? extract_string(bound[0], {"ChatMessage", "role"}) : std::string("user");
  // For content and parts, by contrast, None and omission amount to the same.
  auto content = PyConv<std::optional<std::string>>::from_py(bound[1], {"ChatMessage", "content"});
  auto parts = PyConv<std::optional<std::vector<ContentPart>>>::from_py(bound[2], {"ChatMessage", "parts"});
  ChatMessage message;
  // The role name is checked after all three arguments have been converted. ChatMessage("boss", 5)
  // therefore fails on the content and not on the unknown role.
  message.role = parse_role(role);
  // Parts take precedence: when both are given, content is checked but not stored.
  // ChatMessage("user", "Hi", [part]) holds just the one part. An empty list counts as given too,
  // and yields a message with no parts.
  if (parts) {
    message.content.value = std::move(*parts);
  } else {
    // With neither content nor parts the message holds an empty string, so its content reads as ""
    // in Python and not as None.
    message.content.value = content.value_or(std::string());
  }
  // Wraps under the type that was called, whereas the factories below go through the converter and
  // take no type.
  return wrap(type, std::make_shared<ChatMessage>(std::move(message)));
}

// One instantiation per role; the role is part of the function itself, so the Python method needs
// no argument for it.
template <Role R>
Ref message_text_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"content"}};
  // Tool is the final case of the chain and takes whatever the first three do not match. The name
  // serves the signature and the error for content, so it has to equal the Python method name.
  const char* name = R == Role::System ? "system" : R == Role::User ? "user" : R == Role::Assistant ? "assistant" : "tool";
  const Signature signature(name, params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  // Content is the one parameter and may be passed by position, unlike the arguments of the user_
  // factories. For the tool role this passes no call id; tool_result_parts is the factory that
  // takes one.
  return PyConv<ChatMessage>::to_py(ChatMessage::text(R, extract_string(bound[0], {name, "content"})));
}

// Shared end of the six factories that combine text with one media part. The text comes first and
// the media second, always in a user message, and an empty text still makes a part of its own.
Ref message_text_and(std::string text, ContentPart part) {
  return PyConv<ChatMessage>::to_py(message_with_parts(Role::User, {ContentPart::text(std::move(text)), std::move(part)}));
}

// The same rule as for single parts: a media type is optional beside a URL and required beside
// base64 data. kTextUrlOnly is for audio and video, whose URL factories take no media type.
constexpr Param kTextUrlParams[] = {{"text", true, true}, {"url", true, true}, {"media_type", false, true}};
constexpr Param kTextDataParams[] = {{"text", true, true}, {"data", true, true}, {"media_type", true, true}};
constexpr Param kTextUrlOnly[] = {{"text", true, true}, {"url", true, true}};

// The names on the left are bound by position, so they must stand in the order of kTextUrlParams.
// Swapping url and media_type in the table alone would still compile.
Ref user_image_url(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto [text, url, media_type] = string_arguments("user_image_url", kTextUrlParams, args, nargs, kwnames);
  return message_text_and(std::move(*text), {llm::ImageContent{ImageSource::url(std::move(*url)), std::move(media_type)}});
}

Ref user_image_base64(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto [text, data, media_type] = string_arguments("user_image_base64", kTextDataParams, args, nargs, kwnames);
  // Every value here comes from a required parameter, so the media type is always set, although
  // its member could also be empty.
  return message_text_and(std::move(*text),
                          {llm::ImageContent{ImageSource::base64(std::move(*data)), std::move(media_type)}});
}

template <class Media>
Ref user_media_url(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The URL forms are called plainly user_audio and user_video in Python, without a _url suffix as
  // images have. The string must match the method name registered in chat_message_class, as it
  // appears in argument errors.
  constexpr const char* name = std::is_same_v<Media, llm::AudioContent> ? "user_audio" : "user_video";
  auto [text, url] = string_arguments(name, kTextUrlOnly, args, nargs, kwnames);
  return message_text_and(std::move(*text), {Media{ImageSource::url(std::move(*url)), std::nullopt, std::nullopt}});
}

// Differs from user_media_url in its source and in the media type, which is always present.
template <class Media>
Ref user_media_base64(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* name = std::is_same_v<Media, llm::AudioContent> ? "user_audio_base64" : "user_video_base64";
  auto [text, data, media_type] = string_arguments(name, kTextDataParams, args, nargs, kwnames);
  return message_text_and(std::move(*text),
                          {Media{ImageSource::base64(std::move(*data)), std::move(media_type), std::nullopt}});
}

// Builds the message from the list alone and adds no text part, so any text has to be among the
// parts already. The parts keep their order.
Ref user_parts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"parts", true, true}};
  static constexpr Signature signature("user_parts", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  return PyConv<ChatMessage>::to_py(
      message_with_parts(Role::User, PyConv<std::vector<ContentPart>>::from_py(bound[0], {"user_parts", "parts"})));
}

// Puts the payload into the message content as parts and leaves the tool_result member at its
// default.
Ref tool_result_parts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"call_id", true, true}, {"name", true, true}, {"parts", true, true}};
  static constexpr Signature signature("tool_result_parts", params);
  auto bound = bind<3>(signature, args, nargs, kwnames);
  // Arguments are converted in signature order, so with several bad ones call_id is reported
  // first, then name, then parts.
  std::string call_id = extract_string(bound[0], {"tool_result_parts", "call_id"});
  std::string name = extract_string(bound[1], {"tool_result_parts", "name"});
  ChatMessage message = message_with_parts(
      Role::Tool, PyConv<std::vector<ContentPart>>::from_py(bound[2], {"tool_result_parts", "parts"}));
  // Set after construction because message_with_parts knows nothing of tool calls. These two
  // members tie the result to the call it answers.
  message.tool_call_id = std::move(call_id);
  message.name = std::move(name);
  return PyConv<ChatMessage>::to_py(message);
}

Ref message_role(const ChatMessage& message) { return to_python(llm::role_name(message.role)); }

// Gives None for a message made of parts, even when one of them is text. An empty text message
// gives "", so the two can be told apart here.
Ref message_content(const ChatMessage& message) {
  const auto* text = message.content.get_if<std::string>();
  return text ? to_python(std::string_view(*text)) : none();
}

// Takes the Python object itself, as a method without arguments does, and fetches the engine
// message from it.
Ref tool_result_view(PyObject* self) {
  const auto view = value_of<ChatMessage>(self).tool_result_value();
  // No view means that the message is not a tool result, which is reported as None and not as an
  // error.
  if (!view) return none();
  Ref data = json_to_py(view->data, Trust::Untrusted);
  // The pair always has two entries; without an override the second is None, giving (data, None).
  Ref override = view->llm_override ? PyConv<llm::LlmPayload>::to_py(*view->llm_override) : none();
  // PyTuple_Pack takes references of its own to both items, so data and override can release
  // theirs on return. It returns null on failure, which is why the result is checked.
  return checked(PyTuple_Pack(2, data.get(), override.get()));
}

// A message made of parts prints content='' and so looks the same as one with empty text; the
// content attribute tells them apart. The text is neither escaped nor shortened.
std::string message_repr(const ChatMessage& message) {
  const auto* text = message.content.get_if<std::string>();
  return "ChatMessage(role='" + std::string(llm::role_name(message.role)) + "', content='" + (text ? *text : "") + "')";
}

// Has to stay in step with the method table in chat_message_class. The first list has 7 records,
// constructor included, and the loops add 4 and 3: 14 in all, for the constructor and 13 methods.
stub::Records chat_message_stubs() {
  using namespace stub;
  const Type message = own("ChatMessage");
  const Type parts = sequence(own("ContentPart"));
  Records records = {
      constructor({{"role", str()}, {"content", optional(str())}, {"parts", optional(parts)}}),
      method("user_image_url", {{"text", str()}, {"url", str()}, {"media_type", optional(str())}}, message),
      method("user_audio", {{"text", str()}, {"url", str()}}, message),
      method("user_video", {{"text", str()}, {"url", str()}}, message),
      method("user_parts", {{"parts", parts}}, message),
      method("tool_result_parts", {{"call_id", str()}, {"name", str()}, {"parts", parts}}, message),
      method("tool_result_view", {}, optional(tuple({any(), optional(own("LlmPayload"))})))};
  // The four role factories share one shape, so only their names vary.
  for (const char* name : {"system", "user", "assistant", "tool"}) records.push_back(method(name, {{"content", str()}}, message));
  // The base64 factories likewise differ in name only, as all of them require text, data and media
  // type.
  for (const char* name : {"user_image_base64", "user_audio_base64", "user_video_base64"}) {
    records.push_back(method(name, {{"text", str()}, {"data", str()}, {"media_type", str()}}, message));
  }
  return records;
}

// Role and content need getters because their stored form differs from what Python sees: an
// enumerator, and a value that may be text or parts. The remaining fields expose their members
// read-only, so a message is not changed through these attributes.
const RecordClass<ChatMessage>& chat_message_class() {
  using M = ChatMessage;
  // The signature text repeats the defaults that message_new applies in code; changing a default
  // means changing both.
  static const RecordClass<M> c{
      .name = "ChatMessage",
      .doc = "A single message in a chat conversation.\n\n"
             "Examples::\n\n"
             "    ChatMessage(\"user\", \"Hello\")\n"
             "    ChatMessage.system(\"You are terse.\")\n"
             "    ChatMessage.user_image_url(text=\"What is this?\", url=\"https://example.com/cat.png\")",
      .fields = {computed<M>("role", &message_role, stub::str()),
                 computed<M>("content", &message_content, stub::optional(stub::str())),
                 attr<&M::tool_call_id>("tool_call_id").read_only(), attr<&M::name>("name").read_only(),
                 attr<&M::tool_result>("tool_result").read_only()},
      .new_body = &message_new,
      .signature = "ChatMessage(role='user', content=None, parts=None)",
      .repr_text = &message_repr,
      .methods = {
          static_method<message_text_factory<Role::System>>("system", "system(content)\n--\n\nCreate a system message."),
          static_method<message_text_factory<Role::User>>("user", "user(content)\n--\n\nCreate a user message."),
          static_method<message_text_factory<Role::Assistant>>("assistant",
                                                              "assistant(content)\n--\n\nCreate an assistant message."),
          static_method<message_text_factory<Role::Tool>>("tool", "tool(content)\n--\n\nCreate a tool result message."),
          static_method<user_image_url>(
              "user_image_url",
              "user_image_url(*, text, url, media_type=None)\n--\n\nCreate a user message with text and an image URL."),
          static_method<user_image_base64>("user_image_base64",
                                           "user_image_base64(*, text, data, media_type)\n--\n\nCreate a user message "
                                           "with text and a base64-encoded image."),
          static_method<user_media_url<llm::AudioContent>>(
              "user_audio", "user_audio(*, text, url)\n--\n\nCreate a user message with text and an audio URL."),
          static_method<user_media_base64<llm::AudioContent>>(
              "user_audio_base64",
              "user_audio_base64(*, text, data, media_type)\n--\n\nCreate a user message with text and base64-encoded "
              "audio."),
          static_method<user_media_url<llm::VideoContent>>(
              "user_video", "user_video(*, text, url)\n--\n\nCreate a user message with text and a video URL."),
          static_method<user_media_base64<llm::VideoContent>>(
              "user_video_base64",
              "user_video_base64(*, text, data, media_type)\n--\n\nCreate a user message with text and base64-encoded "
              "video."),
          static_method<user_parts>("user_parts",
                                    "user_parts(*, parts)\n--\n\nCreate a user message from a list of ContentPart objects."),
          static_method<tool_result_parts>(
              "tool_result_parts",
              "tool_result_parts(*, call_id, name, parts)\n--\n\n"
              "Create a tool result message whose payload is a list of multimodal parts\n"
              "(text, image, audio, video, file), for tools that return images or other media.\n\n"
              "call_id: the id of the tool call this message answers.\n"
              "name: the name of the tool that was called.\n"
              "parts: the ContentPart objects of the result, in order."),
          noargs_method<tool_result_view>(
              "tool_result_view",
              "tool_result_view($self)\n--\n\nNone for a message that is not a tool result; otherwise the pair\n"
              "(data, llm_override) that providers render for the model."),
      },
      .stub = chat_message_stubs(),
  };
  return c;
}

}  // namespace

// Role carries only constants and gives its description directly. The other two slots pair an
// engine type with the function that describes it, and both must name the same type.
TypeSlot role_type(&role_spec);
TypeSlot content_part_type(&record_class_spec<ContentPart, content_part_class>);
TypeSlot chat_message_type(&record_class_spec<ChatMessage, chat_message_class>);

// Returns messages by value, so the result stays usable whatever later happens to the Python
// objects. borrow_chat_messages avoids this copying but ties its result to the lifetime of others.
std::vector<llm::ChatMessage> extract_chat_messages(PyObject* value, ArgName where) {
  return PyConv<std::vector<ChatMessage>>::from_py(value, where);
}

// The returned pointers own nothing. For a list or tuple they are good only while the caller keeps
// the sequence alive and unchanged, and `held` is not touched; for other iterables they are good
// as long as `held` lives.
std::vector<const llm::ChatMessage*> borrow_chat_messages(PyObject* value, ArgName where,
                                                          std::vector<std::shared_ptr<llm::ChatMessage>>& held) {
  PyTypeObject* const type = chat_message_type.get();
  // Returns a reference to the shared pointer inside the Python object. Without the explicit
  // return type the lambda would return a copy and touch the reference count for every message.
  const auto message_of = [&](PyObject* item) -> const std::shared_ptr<ChatMessage>& {
    return expect_instance<ChatMessage>(item, type, where).value;
  };
  std::vector<const llm::ChatMessage*> out;
  // Exact types only: a subclass may define its own iteration, which reading the items directly
  // would bypass. Such objects take the general path below.
  if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
    // The items of a list or tuple in place: the sequence keeps them alive, and nothing runs meanwhile
    // that could change it, so no reference is taken.
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
    // Points into the storage of the sequence itself, which is why the list must not change during
    // the loop.
    PyObject** items = PySequence_Fast_ITEMS(value);
    out.reserve(static_cast<std::size_t>(size));
    // A wrong item makes expect_instance fail with `where`, and the pointers gathered so far are
    // dropped with the vector.
    for (Py_ssize_t i = 0; i < size; ++i) out.push_back(message_of(items[i]).get());
  } else {
    // Any other iterable hands out items only this call holds: `held` keeps their messages.
    std::vector<Ref> items = extract_sequence(value, where);
    // Reserving saves repeated growth but is not needed for correctness: the pointers lead to the
    // messages, not to the slots of `held`, and survive a reallocation.
    held.reserve(items.size());
    out.reserve(items.size());
    // The list of items ends with this block, so each message is first stored in `held` and the
    // pointer is taken from that stored owner.
    for (const Ref& item : items) out.push_back(held.emplace_back(message_of(item.get())).get());
  }
  return out;
}

// Only reads the vector: the caller's messages remain as they are, in the same order as in the new
// list.
Ref chat_messages_to_pylist(const std::vector<llm::ChatMessage>& messages) {
  return PyConv<std::vector<ChatMessage>>::to_py(messages);
}

// Does for parts what chat_messages_to_pylist does for messages; an empty vector gives an empty
// list, not None.
Ref content_parts_to_pylist(const std::vector<llm::ContentPart>& parts) {
  return PyConv<std::vector<ContentPart>>::to_py(parts);
}

}  // namespace ploven::py
