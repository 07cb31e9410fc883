// The input values of omniengine inference: `InferenceImageSource` (encoded bytes or a local path),
// `InferenceImage` and `ChatMessageInput`. Immutable; nothing reads the path or decodes the bytes.

#include "local/omniengine/values.h"
#include "platform/codec/text.h"
#include "python/add_classes.h"
#include "python/byte_input.h"
#include "python/method_forms.h"
#include "python/providers/llamacpp_values.h"
#include "python/registry.h"
#include "python/types/record.h"

namespace ploven::py {

// Declared outside the unnamed namespace because it refers to the slot defined with the omniengine
// value classes. Inside, it would declare a different variable, local to this source file.
extern EnumSlot chat_role_type;

namespace {

using local::omniengine::ChatMessageInput;
using local::omniengine::InferenceImage;
using local::omniengine::InferenceImageSource;

/// A path argument: str (encoded with the file-system encoding), bytes, or an object with `__fspath__`.
std::string extract_image_path(PyObject* value, ArgName where) {
  // Returns str and bytes unchanged and calls `__fspath__` on other objects. A null result means
  // that a Python error is pending.
  Ref path = Ref::steal(PyOS_FSPath(value));
  if (!path) {
    // The pending error is dealt with before the new one is thrown, so the caller gets a message
    // that names the argument and the accepted types.
    clear_error_for_fallback();
    throw_wrong_type(where, "str, bytes or os.PathLike", value);
  }
  // Bytes are taken exactly as given, and the explicit length keeps any zero byte inside them.
  if (PyBytes_Check(path.get())) return std::string(PyBytes_AS_STRING(path.get()), PyBytes_GET_SIZE(path.get()));
  // The file-system encoding also restores bytes that Python could not decode. With UTF-8 and the
  // `surrogateescape` handler, the character U+DCFF becomes the single byte 0xFF again.
  Ref encoded = checked(PyUnicode_EncodeFSDefault(path.get()));
  return std::string(PyBytes_AS_STRING(encoded.get()), PyBytes_GET_SIZE(encoded.get()));
}

// The counterpart of `extract_image_path`. `pathlib.Path` takes text and not bytes, so the stored
// bytes must be decoded first.
Ref path_object(const std::string& bytes) {
  // Valid UTF-8 is converted directly, whatever the file-system encoding is. Other bytes go
  // through the file-system decoder, whose error handler can keep them: under `surrogateescape`,
  // 0xFF becomes U+DCFF.
  Ref text = codec::is_valid_utf8(bytes) ? to_python(std::string_view(bytes))
                                         : checked(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
  Ref pathlib = checked(PyImport_ImportModule("pathlib"));
  Ref type = checked(PyObject_GetAttrString(pathlib.get(), "Path"));
  return checked(PyObject_CallOneArg(type.get(), text.get()));
}

// Whatever is not a byte vector counts as a path, so a further alternative in the variant would
// need its own case here. The `kind` field and the text forms of both image classes rely on this.
const char* kind_of(const InferenceImageSource& source) {
  return std::holds_alternative<std::vector<std::uint8_t>>(source.value) ? "bytes" : "path";
}

}  // namespace

// The slots are declared before their definitions because the converters below take them as
// template arguments.
extern TypeSlot inference_image_source_type;
extern TypeSlot inference_image_type;

// The converters must be specialised before the field definitions first use them. An explicit
// specialisation also has to stand in a namespace enclosing the template, which is why the unnamed
// namespace is closed here and reopened afterwards.
template <>
struct PyConv<InferenceImageSource> : InstanceConv<InferenceImageSource, inference_image_source_type, "InferenceImageSource"> {};
template <>
struct PyConv<InferenceImage> : InstanceConv<InferenceImage, inference_image_type, "InferenceImage"> {};

namespace {

/// The role as the omniengine `ChatRole` (the llama.cpp bindings give the same C++ role its own class).
struct RoleConv {
  static local::chat::ChatRole from_py(PyObject* value, ArgName where) {
    // The cast relies on the member numbers being those of the C++ role; `to_py` makes the same
    // assumption in the other direction.
    return static_cast<local::chat::ChatRole>(chat_role_type.value_of(value, where));
  }
  static Ref to_py(local::chat::ChatRole role) { return chat_role_type.member(static_cast<std::int64_t>(role)); }
  static stub::Type stub_argument() { return stub::own("ChatRole"); }
  static stub::Type stub_value() { return stub::own("ChatRole"); }
};

Ref source_kind(const InferenceImageSource& s) { return to_python(std::string_view(kind_of(s))); }
// `get_if` gives null for the other alternative, which becomes None. A source made from the two
// bytes `b"ab"` has `kind` "bytes", `data` `b"ab"` and `path_value` None.
Ref source_data(const InferenceImageSource& s) {
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&s.value);
  return bytes ? to_python_bytes(*bytes) : none();
}
// Builds a new `pathlib.Path` on each access, since only the raw bytes are stored.
Ref source_path(const InferenceImageSource& s) {
  const auto* path = std::get_if<InferenceImageSource::Path>(&s.value);
  return path ? path_object(path->bytes) : none();
}

// The source is taken by value and moved into shared storage, so this step does not copy a large
// image payload.
Ref wrap_source(InferenceImageSource source) {
  return wrap(inference_image_source_type.get(), std::make_shared<InferenceImageSource>(std::move(source)));
}
// Places the source directly inside the image, so `from_bytes` and `from_path` need no
// intermediate Python source object.
Ref wrap_image(InferenceImageSource source) {
  return wrap(inference_image_type.get(), std::make_shared<InferenceImage>(InferenceImage{std::move(source)}));
}

// The parameter names are part of the Python interface: the payload is `data` for
// `InferenceImageSource.bytes` but `bytes` for `InferenceImage.from_bytes`. Both path factories
// call theirs `path` and so share one array.
constexpr Param kDataParams[] = {{"data"}};
constexpr Signature kSourceBytes("bytes", kDataParams);
constexpr Param kPathParams[] = {{"path"}};
constexpr Signature kSourcePath("path", kPathParams);
constexpr Param kBytesParams[] = {{"bytes"}};
constexpr Signature kImageBytes("from_bytes", kBytesParams);
constexpr Signature kImagePath("from_path", kPathParams);

Ref source_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(kSourceBytes, args, nargs, kwnames);
  // The braces build the source from the byte vector, which selects the bytes alternative of the
  // variant.
  return wrap_source({extract_byte_input(bound[0], {"bytes", "data"})});
}
Ref source_from_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(kSourcePath, args, nargs, kwnames);
  // The `Path` wrapper marks the string as a path, and that selects the other alternative. The
  // path is only stored, so one that does not exist is no error here.
  return wrap_source({InferenceImageSource::Path{extract_image_path(bound[0], {nullptr, "path"})}});
}
Ref image_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(kImageBytes, args, nargs, kwnames);
  return wrap_image({extract_byte_input(bound[0], {"from_bytes", "bytes"})});
}
Ref image_from_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(kImagePath, args, nargs, kwnames);
  return wrap_image({InferenceImageSource::Path{extract_image_path(bound[0], {nullptr, "path"})}});
}

const RecordClass<InferenceImageSource>& source_class() {
  using R = InferenceImageSource;
  // The payload fields are named `data` and `path_value` because `bytes` and `path` are already
  // the factories on this same class. The text form shows the kind only, so neither image bytes
  // nor a local path appear in it.
  static const RecordClass<R> c{
      .name = "InferenceImageSource",
      .doc = "Source of an image payload for a multimodal omniengine chat message.\n\n"
             "Built with the static factories ``bytes`` and ``path``; ``kind`` tells which, and ``data`` or\n"
             "``path_value`` gives the payload of that kind (None for the other).",
      .fields = {computed("kind", &source_kind, stub::str()), computed("data", &source_data, stub::optional(stub::bytes())),
                 computed("path_value", &source_path, stub::optional(stub::Type{"pathlib.Path", {"pathlib"}}))},
      .repr_text = [](const R& r) { return std::string("InferenceImageSource(kind=\"") + kind_of(r) + "\")"; },
      .methods = {static_method<source_from_bytes>("bytes", "bytes(data)\n--\n\nBuild a bytes-backed image source from raw encoded bytes."),
                  static_method<source_from_path>("path", "path(path)\n--\n\nBuild a path-backed image source from a local file path.")},
      .stub = {stub::method("bytes", {{"data", stub::union_of({stub::bytes(), stub::sequence(stub::integer())})}},
                            stub::own("InferenceImageSource")),
               stub::method("path", {{"path", stub::union_of({stub::str(), stub::bytes(), stub::Type{"os.PathLike[typing.Any]", {"os", "typing"}}})}},
                            stub::own("InferenceImageSource"))},
  };
  return c;
}

const RecordClass<InferenceImage>& image_class() {
  using R = InferenceImage;
  // The constructor takes a finished source by keyword, as in `InferenceImage(source=...)`; the
  // factories cover the case where the caller has only the raw payload.
  static const RecordClass<R> c{
      .name = "InferenceImage",
      .value_name = "value",
      .doc = "An image payload attached to a ``ChatMessageInput`` for multimodal omniengine inference.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&R::source>("source", "The underlying image source.")},
      .repr_text = [](const R& r) { return std::string("InferenceImage(source_kind=\"") + kind_of(r.source) + "\")"; },
      .methods = {static_method<image_from_bytes>("from_bytes", "from_bytes(bytes)\n--\n\nBuild an image from raw encoded bytes (PNG, JPEG, WebP, ...)."),
                  static_method<image_from_path>("from_path", "from_path(path)\n--\n\nBuild an image from a local file path.")},
      .stub = {stub::method("from_bytes", {{"bytes", stub::union_of({stub::bytes(), stub::sequence(stub::integer())})}},
                            stub::own("InferenceImage")),
               stub::method("from_path", {{"path", stub::union_of({stub::str(), stub::bytes(), stub::Type{"os.PathLike[typing.Any]", {"os", "typing"}}})}},
                            stub::own("InferenceImage"))},
  };
  return c;
}

// Reads the list in the C++ value, so no Python objects are made for the images just to test for
// emptiness.
Ref message_has_images(PyObject* self) { return to_python_bool(!value_of<ChatMessageInput>(self).images.empty()); }

constexpr Param kTextOnlyParams[] = {{"role"}, {"text"}};
constexpr Signature kTextOnly("text_only", kTextOnlyParams);
constexpr Param kWithImagesParams[] = {{"role"}, {"text"}, {"images"}};
constexpr Signature kWithImages("with_images", kWithImagesParams);

// Declared ahead to break a cycle: the definition needs `chat_message_input_type`, that slot needs
// `message_class`, and `message_class` names the factories that call this function.
Ref wrap_message(ChatMessageInput message);

Ref message_text_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<2>(kTextOnly, args, nargs, kwnames);
  // A braced list is evaluated from left to right, so the role is converted before the text, and
  // if both are wrong the role is reported. The final empty braces leave the message without
  // images.
  return wrap_message({RoleConv::from_py(bound[0], {nullptr, "role"}), extract_string(bound[1], {nullptr, "text"}), {}});
}

Ref message_with_images(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<3>(kWithImages, args, nargs, kwnames);
  ChatMessageInput message{RoleConv::from_py(bound[0], {nullptr, "role"}), extract_string(bound[1], {nullptr, "text"}), {}};
  // The images are converted last and all together, before the message is wrapped, so one wrong
  // element means that no message is created.
  message.images = PyConv<std::vector<InferenceImage>>::from_py(bound[2], {nullptr, "images"});
  return wrap_message(std::move(message));
}

const RecordClass<ChatMessageInput>& message_class() {
  using R = ChatMessageInput;
  // The constructor covers both factories: leaving out `images` gives the same message as
  // `text_only`.
  static const RecordClass<R> c{
      .name = "ChatMessageInput",
      .value_name = "value",
      .doc = "A single chat message for omniengine inference, optionally carrying image attachments.\n\n"
             "Text-only messages leave ``images`` empty; vision messages supply one or more\n"
             "``InferenceImage`` entries.",
      .construct = Construct::KeywordOnly,
      .fields = {attr_as<RoleConv, &R::role>("role", "The role that produced this message."),
                 attr<&R::text>("text", "The textual content of the message."),
                 list_attr<&R::images>("images", "Image attachments on this message.").or_default("None")},
      .repr_text = [](const R& r) {
        // Shows sizes and not the content. The length is that of the `std::string` in bytes, not
        // characters: "é" held as UTF-8 counts as 2.
        return "ChatMessageInput(role=" + std::string(chat_role_member_name(r.role)) + ", text_len=" + std::to_string(r.text.size()) +
               ", images=" + std::to_string(r.images.size()) + ")";
      },
      .methods = {noargs_method<message_has_images>("has_images",
                                                    "has_images($self)\n--\n\nWhether this message has any image attachments."),
                  static_method<message_text_only>("text_only", "text_only(role, text)\n--\n\nBuild a text-only chat message."),
                  static_method<message_with_images>("with_images",
                                                     "with_images(role, text, images)\n--\n\nBuild a chat message with images attached.")},
      .stub = {stub::method("has_images", {}, stub::boolean()),
               stub::method("text_only", {{"role", stub::own("ChatRole")}, {"text", stub::str()}}, stub::own("ChatMessageInput")),
               stub::method("with_images",
                            {{"role", stub::own("ChatRole")}, {"text", stub::str()}, {"images", stub::sequence(stub::own("InferenceImage"))}},
                            stub::own("ChatMessageInput"))},
  };
  return c;
}

}  // namespace

// Defined after the class functions whose addresses they take; the earlier `extern` declarations
// refer to these same objects.
TypeSlot inference_image_source_type(&record_class_spec<InferenceImageSource, source_class>);
TypeSlot inference_image_type(&record_class_spec<InferenceImage, image_class>);
TypeSlot chat_message_input_type(&record_class_spec<ChatMessageInput, message_class>);

namespace {
// Reopening the unnamed namespace continues the same one within this source file, so this defines
// the function declared above the factories.
Ref wrap_message(ChatMessageInput message) {
  return wrap(chat_message_input_type.get(), std::make_shared<ChatMessageInput>(std::move(message)));
}
}  // namespace

void add_omniengine_input_entries(PyObject* module) {
  module_add_classes(module, {&chat_message_input_type, &inference_image_type, &inference_image_source_type});
}

}  // namespace ploven::py
