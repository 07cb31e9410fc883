// The Python classes of message content: `ImageSource` (also published as `MediaSource`), the four
// media blocks and `MessageContent`. Immutable values built by constructors and static factories.

#include "platform/codec/text.h"
#include "python/argument_checks.h"
#include "python/method_forms.h"
#include "python/registry.h"
#include "python/types/classes.h"

namespace ploven::py {

namespace {

using llm::ImageSource;
using llm::MessageContent;
namespace source = llm::source;

// ---- ImageSource ----


Ref path_object(const std::string& path) {
  // A path that is valid UTF-8 becomes a str directly. Other bytes go through Python's filesystem
  // decoding; on POSIX with a UTF-8 filesystem encoding, that maps each undecodable byte to a lone
  // surrogate, so 0xFF becomes U+DCFF and os.fsencode can restore the same byte. A strict UTF-8
  // decode would raise on such a path.
  Ref text = codec::is_valid_utf8(path)
                 ? to_python(std::string_view(path))
                 : checked(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  // The import runs on every call, but once pathlib is loaded Python finds it in sys.modules, so
  // repeated calls cost a lookup and not a load.
  Ref pathlib = checked(PyImport_ImportModule("pathlib"));
  Ref path_type = checked(PyObject_GetAttrString(pathlib.get(), "Path"));
  return checked(PyObject_CallOneArg(path_type.get(), text.get()));
}

// Member is a pointer to a data member, so one template serves both Url::url and Base64::data. The
// test is on the pointer from get_if, not on the text: an empty string still reads as "" in
// Python, and None means that another variant is held.
template <class T, auto Member>
Ref variant_text(const ImageSource& value) {
  const T* variant = value.get_if<T>();
  return variant ? to_python(std::string_view(variant->*Member)) : none();
}

// The variant's index selects the name, so kImageSourceNames has to list its names in the order in
// which the variant declares its alternatives. Adding or moving an alternative means changing both
// together.
Ref source_kind(const ImageSource& value) { return to_python(llm::kImageSourceNames[value.value.index()]); }

// Follows the pattern of variant_text but returns a pathlib.Path instead of a str, which is why it
// can't be an instance of that template.
Ref source_path(const ImageSource& value) {
  const auto* file = value.get_if<source::File>();
  return file ? path_object(file->path) : none();
}

// Builds text that resembles the factory call for the variant held. A base64 payload shows up only
// as its length, so a large inline image doesn't fill a log: a payload of 8 characters prints as
// ImageSource.base64(<8 chars>). URLs and ids are quoted, while a file path is written without
// quotes.
std::string source_repr(const ImageSource& value) {
  std::string out = "ImageSource.";
  if (const auto* url = value.get_if<source::Url>()) {
    out += "url(";
    codec::append_debug_quoted(out, url->url);
  } else if (const auto* base64 = value.get_if<source::Base64>()) {
    out += "base64(<" + std::to_string(base64->data.size()) + " chars>";
  } else if (const auto* file = value.get_if<source::File>()) {
    // A path may hold bytes that aren't UTF-8, so it passes through the lossy conversion before
    // joining text that becomes a Python str. The repr is for display; the `path` field goes
    // through path_object and its filesystem decoding instead.
    out += "file(" + codec::utf8_lossy(file->path);
  } else if (const auto* provider_file = value.get_if<source::ProviderFile>()) {
    out += "provider_file(provider=";
    out += llm::variant_name(provider_file->provider);
    out += ", id=";
    codec::append_debug_quoted(out, provider_file->id);
  } else {
    // This branch dereferences get_if without a test, because the branches above have taken the
    // url, base64, file and provider_file variants and only a handle is left. A new variant needs
    // its own branch before this one, or the pointer here would be null.
    const auto& handle = value.get_if<source::Handle>()->handle;
    out += "handle(id=";
    codec::append_debug_quoted(out, handle.id);
    out += ", kind=";
    out += llm::wire_name(handle.kind);
  }
  return out + ")";
}

// The factories that follow share one pattern: params names the arguments, bind<N> sorts
// positional and keyword arguments into that order, and bound[i] is the argument at position i of
// params. N has to equal the number of entries in params. The first parameter is unused, as these
// are static methods.
Ref source_from_url(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"url"}};
  static constexpr Signature signature("url", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  return PyConv<ImageSource>::to_py(ImageSource::url(extract_string(bound[0], {nullptr, "url"})));
}

// The payload is passed on in its encoded form, and this function decodes nothing. The length in
// source_repr therefore counts encoded characters, not bytes: the three bytes of "abc" arrive as
// "YWJj" and count as 4.
Ref source_from_base64(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"data"}};
  static constexpr Signature signature("base64", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  return PyConv<ImageSource>::to_py(ImageSource::base64(extract_string(bound[0], {nullptr, "data"})));
}

// Uses extract_fs_path where the other two factories use extract_string, since the stub admits
// os.PathLike as well as str. Whichever form was given, the `path` field reads back as a
// pathlib.Path.
Ref source_from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"path"}};
  static constexpr Signature signature("file", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  return PyConv<ImageSource>::to_py(ImageSource::file(extract_fs_path(bound[0], {nullptr, "path"})));
}

const RecordClass<ImageSource>& image_source_class() {
  // The function-local static is built once, on first use, and lives until the program ends, so
  // the returned reference stays valid. The runtime methods and the stub entries are separate
  // lists: a factory added to one has to be added to the other, or the type hints no longer match
  // the class. There are factories here for three of the five kinds that `kind` can report.
  static const RecordClass<ImageSource> c{
      .name = "ImageSource",
      .doc = "Where a piece of media comes from: a URL, inline base64 data, a local file, a file held by a\n"
             "provider's file service, or a content-store handle. Also available as ``MediaSource``.",
      .fields = {computed<ImageSource>("kind", &source_kind, stub::str(),
                                       "Variant name: ``\"url\"``, ``\"base64\"``, ``\"file\"``, ``\"provider_file\"`` "
                                       "or ``\"handle\"``."),
                 computed<ImageSource>("url_value", &variant_text<source::Url, &source::Url::url>, stub::optional(stub::str()),
                                       "URL string for ``Url`` variants. ``None`` otherwise."),
                 computed<ImageSource>("data", &variant_text<source::Base64, &source::Base64::data>, stub::optional(stub::str()),
                                       "Base64-encoded payload for ``Base64`` variants. ``None`` otherwise."),
                 computed<ImageSource>("path", &source_path, stub::optional(stub::Type{"pathlib.Path", {"pathlib"}}),
                                       "Local file path for ``File`` variants. ``None`` otherwise.")},
      .repr_text = &source_repr,
      .methods = {static_method<source_from_url>("url", "url(url)\n--\n\nBuild a URL source."),
                  static_method<source_from_base64>("base64", "base64(data)\n--\n\nBuild a base64 source."),
                  static_method<source_from_file>("file",
                                                  "file(path)\n--\n\nBuild a local-file source. Only honoured by local "
                                                  "backends; cloud\nproviders reject this variant.")},
      .stub = {stub::method("url", {{"url", stub::str()}}, stub::own("ImageSource")),
               stub::method("base64", {{"data", stub::str()}}, stub::own("ImageSource")),
               stub::method("file",
                            {{"path", stub::union_of({stub::str(), stub::Type{"os.PathLike[builtins.str]", {"os"}}})}},
                            stub::own("ImageSource"))},
  };
  return c;
}

// ---- media blocks ----

const RecordClass<llm::ImageContent>& image_content_class() {
  using C = llm::ImageContent;
  // `source` has no default and so must be given, while `media_type` falls back to None. The repr
  // list names only `media_type`, which keeps the source, and with it any inline payload, out of
  // the printed form.
  static const RecordClass<C> c{
      .name = "ImageContent",
      .value_name = "value",
      .doc = "Image content for multimodal messages.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&C::source>("source", "The underlying media source."),
                 attr<&C::media_type>("media_type", "MIME type of the image (e.g. ``\"image/png\"``), if known.")
                     .or_default("None")},
      .repr = {repr_of<&C::media_type>("media_type")},
  };
  return c;
}

// AudioContent and VideoContent share their fields, factories and repr.
template <class C>
Ref media_from_url(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // A URL alone tells neither the MIME type nor the length, so both stay empty and read as None.
  // The braces fill C by position: source, media type, duration. The structs behind AudioContent
  // and VideoContent must both keep that member order.
  static constexpr Param params[] = {{"url"}};
  static constexpr Signature signature("from_url", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  return PyConv<C>::to_py(C{ImageSource::url(extract_string(bound[0], {nullptr, "url"})), std::nullopt, std::nullopt});
}

// Unlike media_from_url, this factory requires a media type, because a bare base64 string doesn't
// state one. The duration still stays unknown; a caller who knows it uses the keyword constructor
// instead.
template <class C>
Ref media_from_base64(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"data"}, {"media_type"}};
  static constexpr Signature signature("from_base64", params);
  auto bound = bind<2>(signature, args, nargs, kwnames);
  // The strings are extracted in parameter order and before the block is built. If both arguments
  // have the wrong type, the error is about `data`, and no partly filled object ever reaches
  // Python.
  std::string data = extract_string(bound[0], {nullptr, "data"});
  std::string media_type = extract_string(bound[1], {nullptr, "media_type"});
  return PyConv<C>::to_py(C{ImageSource::base64(std::move(data)), std::move(media_type), std::nullopt});
}

// Returns the table by value, and each caller below keeps its own copy in a static. The callers
// pass string literals, which last for the whole program, so a pointer kept in the table stays
// valid. `name` also serves as the return type in the stubs, so the factories of each class are
// typed as returning that class.
template <class C>
RecordClass<C> timed_media_class(const char* name, const char* doc, const char* from_url_doc,
                                 const char* from_base64_doc) {
  return RecordClass<C>{
      .name = name,
      .value_name = "value",
      .doc = doc,
      .construct = Construct::KeywordOnly,
      .fields = {attr<&C::source>("source", ""), attr<&C::media_type>("media_type", "").or_default("None"),
                 attr<&C::duration_seconds>("duration_seconds", "").or_default("None")},
      .repr = {repr_of<&C::media_type>("media_type"), repr_of<&C::duration_seconds>("duration_seconds")},
      .methods = {static_method<media_from_url<C>>("from_url", from_url_doc),
                  static_method<media_from_base64<C>>("from_base64", from_base64_doc)},
      .stub = {stub::method("from_url", {{"url", stub::str()}}, stub::own(name)),
               stub::method("from_base64", {{"data", stub::str()}, {"media_type", stub::str()}}, stub::own(name))},
  };
}

// Only the name and the doc texts differ between audio and video. A change to fields, defaults or
// factories belongs in timed_media_class and then reaches both classes.
const RecordClass<llm::AudioContent>& audio_content_class() {
  static const RecordClass<llm::AudioContent> c = timed_media_class<llm::AudioContent>(
      "AudioContent", "Audio content for multimodal messages (Gemini, gpt-4o-audio-preview).",
      "from_url(url)\n--\n\nBuild an audio block from a public URL.",
      "from_base64(data, media_type)\n--\n\nBuild an audio block from base64-encoded data with an explicit MIME.");
  return c;
}

const RecordClass<llm::VideoContent>& video_content_class() {
  static const RecordClass<llm::VideoContent> c = timed_media_class<llm::VideoContent>(
      "VideoContent", "Video content for multimodal messages (Gemini).",
      "from_url(url)\n--\n\nBuild a video block from a public URL.",
      "from_base64(data, media_type)\n--\n\nBuild a video block from base64-encoded data with an explicit MIME.");
  return c;
}

const RecordClass<llm::FileContent>& file_content_class() {
  using C = llm::FileContent;
  // `media_type` has no default here, unlike in the image, audio and video blocks, so a file block
  // has to state its type; only `filename` may be left out.
  static const RecordClass<C> c{
      .name = "FileContent",
      .value_name = "value",
      .doc = "File / document content (PDFs and other documents) for multimodal messages.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&C::source>("source", ""), attr<&C::media_type>("media_type", ""),
                 attr<&C::filename>("filename", "").or_default("None")},
      .repr = {repr_of<&C::media_type>("media_type"), repr_of<&C::filename>("filename")},
  };
  return c;
}

// ---- MessageContent ----

Ref content_kind(const MessageContent& value) {
  // The position in this array must match the variant index: text at 0, image at 1, parts at 2.
  // content_repr holds a second copy of the list, so a new variant has to be added in both places
  // or the lookup reads the wrong name or runs past the end.
  static constexpr std::string_view kNames[] = {"text", "image", "parts"};
  return to_python(kNames[value.value.index()]);
}

// Answers only for the text variant. A parts list that contains text still gives None here;
// content_text_content is the method that gathers text whatever the variant. An empty text gives
// "" and not None.
Ref content_text_value(const MessageContent& value) {
  const auto* text = value.get_if<std::string>();
  return text ? to_python(std::string_view(*text)) : none();
}

Ref content_image_value(const MessageContent& value) {
  const auto* image = value.get_if<llm::ImageContent>();
  return image ? PyConv<llm::ImageContent>::to_py(*image) : none();
}

Ref content_parts_value(const MessageContent& value) {
  const auto* parts = value.get_if<std::vector<llm::ContentPart>>();
  // The conditional mixes an existing vector with a temporary, so its result is a new vector: a
  // held parts list is copied for the call. Every other variant gives an empty list, which lets
  // Python code loop over the field without testing for None.
  return content_parts_to_pylist(parts ? *parts : std::vector<llm::ContentPart>{});
}

// Prints the kind and nothing of the content, so message text and media stay out of logs that
// print the object.
std::string content_repr(const MessageContent& value) {
  static constexpr std::string_view kNames[] = {"text", "image", "parts"};
  std::string out = "MessageContent(kind=";
  codec::append_debug_quoted(out, kNames[value.value.index()]);
  return out + ")";
}

// The C++ type of the argument picks the variant: a std::string makes a text payload here, and an
// ImageContent or a vector of ContentPart does the same for the next two factories. No kind is
// stored separately, so kind and content can't disagree.
Ref content_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"text"}};
  static constexpr Signature signature("text", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  return PyConv<MessageContent>::to_py(MessageContent{extract_string(bound[0], {nullptr, "text"})});
}

Ref content_image(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"image"}};
  static constexpr Signature signature("image", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  return PyConv<MessageContent>::to_py(MessageContent{PyConv<llm::ImageContent>::from_py(bound[0], {nullptr, "image"})});
}

Ref content_parts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"parts"}};
  static constexpr Signature signature("parts", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  // The whole Python argument is converted before the MessageContent exists, so one element of the
  // wrong type fails the call as a whole and no shortened list is produced.
  return PyConv<MessageContent>::to_py(
      MessageContent{PyConv<std::vector<llm::ContentPart>>::from_py(bound[0], {nullptr, "parts"})});
}

// The reference points into the value held by `self` and must not be kept beyond the method call,
// during which the interpreter keeps `self` alive.
const MessageContent& content_of(PyObject* self) { return value_of<MessageContent>(self); }

Ref content_text_content(PyObject* self) {
  // `text` has to stay in a named local, because the string_view on the next line points into it
  // until the Python str has been built.
  const auto text = content_of(self).text_content();
  return text ? to_python(std::string_view(*text)) : none();
}
// Differs from the `parts_value` field, which is empty for text and image payloads: this converts
// whichever variant is held into a list. Despite the name into_parts, the stored value isn't used
// up, since content_of gives only const access.
Ref content_as_parts(PyObject* self) { return content_parts_to_pylist(content_of(self).into_parts()); }
// The four has_ methods fetch the matching parts and test whether there are any. Nothing is
// remembered between calls, so code that needs the parts as well does better to call as_parts
// once.
Ref content_has_images(PyObject* self) { return to_python_bool(!content_of(self).image_parts().empty()); }
Ref content_has_audio(PyObject* self) { return to_python_bool(!content_of(self).audio_parts().empty()); }
Ref content_has_video(PyObject* self) { return to_python_bool(!content_of(self).video_parts().empty()); }
Ref content_has_files(PyObject* self) { return to_python_bool(!content_of(self).file_parts().empty()); }

const RecordClass<MessageContent>& message_content_class() {
  // The `*_value` fields each answer for one variant, while the methods below work on any of them.
  // As with ImageSource, the runtime methods and the stub list are kept by hand and need the same
  // entries. `parts` is typed as taking any sequence, but `as_parts` and `parts_value` hand back a
  // list.
  static const RecordClass<MessageContent> c{
      .name = "MessageContent",
      .doc = "The content payload of a chat message: plain text, a single image, or a list of typed parts.",
      .fields = {computed<MessageContent>("kind", &content_kind, stub::str(),
                                          "Variant name: ``\"text\"``, ``\"image\"`` or ``\"parts\"``."),
                 computed<MessageContent>("text_value", &content_text_value, stub::optional(stub::str()),
                                          "Text body for ``Text`` variants. ``None`` otherwise."),
                 computed<MessageContent>("image_value", &content_image_value, stub::optional(stub::own("ImageContent")),
                                          "Image body for ``Image`` variants. ``None`` otherwise."),
                 computed<MessageContent>("parts_value", &content_parts_value, stub::list(stub::own("ContentPart")),
                                          "Parts body for ``Parts`` variants. Returns an empty list otherwise.")},
      .repr_text = &content_repr,
      .methods =
          {static_method<content_text>("text", "text(text)\n--\n\nBuild a plain-text content payload."),
           static_method<content_image>("image", "image(image)\n--\n\nBuild a single-image content payload."),
           static_method<content_parts>("parts",
                                        "parts(parts)\n--\n\nBuild a multi-part content payload from a list of "
                                        "[`ContentPart`] values."),
           noargs_method<content_text_content>(
               "text_content",
               "text_content($self)\n--\n\nConcatenate any text segments, returning ``None`` if no text exists."),
           noargs_method<content_as_parts>(
               "as_parts", "as_parts($self)\n--\n\nConvert any variant into a list of typed [`ContentPart`]s."),
           noargs_method<content_has_images>(
               "has_images", "has_images($self)\n--\n\nWhether this message contains any image parts."),
           noargs_method<content_has_audio>("has_audio",
                                            "has_audio($self)\n--\n\nWhether this message contains any audio parts."),
           noargs_method<content_has_video>("has_video",
                                            "has_video($self)\n--\n\nWhether this message contains any video parts."),
           noargs_method<content_has_files>("has_files",
                                            "has_files($self)\n--\n\nWhether this message contains any file parts.")},
      .stub = {stub::method("text", {{"text", stub::str()}}, stub::own("MessageContent")),
               stub::method("image", {{"image", stub::own("ImageContent")}}, stub::own("MessageContent")),
               stub::method("parts", {{"parts", stub::sequence(stub::own("ContentPart"))}}, stub::own("MessageContent")),
               stub::method("text_content", {}, stub::optional(stub::str())),
               stub::method("as_parts", {}, stub::list(stub::own("ContentPart"))),
               stub::method("has_images", {}, stub::boolean()), stub::method("has_audio", {}, stub::boolean()),
               stub::method("has_video", {}, stub::boolean()), stub::method("has_files", {}, stub::boolean())},
  };
  return c;
}

}  // namespace

// These slots stand outside the unnamed namespace, so other sources can refer to them, while the
// tables and functions above stay private to this one. Each slot receives the address of a spec
// function and not a finished table. The two template arguments must belong together: the C++
// type, and the function that describes it.
TypeSlot image_source_type(&record_class_spec<ImageSource, image_source_class>);
TypeSlot image_content_type(&record_class_spec<llm::ImageContent, image_content_class>);
TypeSlot audio_content_type(&record_class_spec<llm::AudioContent, audio_content_class>);
TypeSlot video_content_type(&record_class_spec<llm::VideoContent, video_content_class>);
TypeSlot file_content_type(&record_class_spec<llm::FileContent, file_content_class>);
TypeSlot message_content_type(&record_class_spec<MessageContent, message_content_class>);

}  // namespace ploven::py
