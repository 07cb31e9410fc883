// The Python classes of the compute records: capability requests (keyword-only constructors, read-only
// fields, `parameters` write-only), capability results (made only by providers), voice handles, and the
// job records.

#include <array>
#include <string>
#include <utility>

#include "platform/codec/float_text.h"
#include "llm/types/compute_codec.h"
#include "platform/codec/text.h"
#include "python/add_classes.h"
#include "python/registry.h"
#include "python/types/classes.h"
#include "python/types/compute.h"
#include "python/types/string_constants.h"

namespace ploven::py {

namespace {

using codec::Json;

// ---- requests ----

// `parameters`: a constructor argument only (JSON null when omitted or None), never read back.
template <class R>
FieldDef<R> parameters_field() {
  // converted_last moves the JSON conversion behind the other arguments, so a wrong type in one of
  // those is reported before the parameters value is walked.
  return attr<&R::parameters>("parameters").constructor_only().or_default("None").converted_last();
}

// Builds the one-field repr used by most request classes: name, opening bracket, label, equals
// sign, quoted text, closing bracket. The text goes through append_debug_quoted and is not pasted
// in raw. With name "MusicRequest" and label "prompt" the result starts with MusicRequest(prompt=
// and ends with a bracket.
template <class R>
std::string quoted_repr(const char* name, const char* label, const std::string& text) {
  std::string out = std::string(name) + "(" + label + "=";
  codec::append_debug_quoted(out, text);
  return out + ")";
}

// Has its own function because quoted_repr can show only one text field, and here the scale is
// shown as well. The model and the parameters are left out of the text, so two requests that
// differ only in those print the same.
std::string upscale_repr(const llm::UpscaleRequest& r) {
  std::string out = "UpscaleRequest(image_url=";
  codec::append_debug_quoted(out, r.image_url);
  out += ", scale=";
  codec::append_float(out, r.scale, codec::FloatLayout::Plain);
  return out + ")";
}

// Shows the name and the whole URL list. Two URLs give reference_urls=[first, second], each
// quoted, and an empty list gives reference_urls=[] because the loop body does not run. Language,
// description and parameters are not shown.
std::string voice_clone_repr(const llm::VoiceCloneRequest& r) {
  std::string out = "VoiceCloneRequest(name=";
  codec::append_debug_quoted(out, r.name);
  out += ", reference_urls=[";
  for (std::size_t i = 0; i < r.reference_urls.size(); ++i) {
    // The separator goes before each item except the first, so no trailing comma has to be removed
    // after the loop.
    if (i > 0) out += ", ";
    codec::append_debug_quoted(out, r.reference_urls[i]);
  }
  return out + "])";
}

// Pattern for the request classes below: the field table drives both the keyword-only constructor
// and the readable attributes. A field without or_default must be given by the caller, here just
// prompt; the others may be left out. The repr shows the prompt alone.
const RecordClass<llm::ImageRequest>& image_request_class() {
  using R = llm::ImageRequest;
  // A function-local static is built on the first call and lives until the program ends, so
  // returning a reference to it is valid. It also keeps the table independent of the order in
  // which global objects are initialised.
  static const RecordClass<R> c{
      .name = "ImageRequest",
      .value_name = "value",
      .doc = "Typed wrapper for a text-to-image request.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&R::prompt>("prompt"), attr<&R::negative_prompt>("negative_prompt").or_default("None"),
                 attr<&R::width>("width").or_default("None"), attr<&R::height>("height").or_default("None"),
                 attr<&R::num_images>("num_images").or_default("None"), attr<&R::model>("model").or_default("None"),
                 parameters_field<R>()},
      .repr_text = [](const R& r) { return quoted_repr<R>("ImageRequest", "prompt", r.prompt); },
  };
  return c;
}

// Two fields are required here, image_url and scale. The scale has no default in this table, so a
// caller cannot leave the factor open.
const RecordClass<llm::UpscaleRequest>& upscale_request_class() {
  using R = llm::UpscaleRequest;
  static const RecordClass<R> c{
      .name = "UpscaleRequest",
      .value_name = "value",
      .doc = "Typed wrapper for an image upscale request.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&R::image_url>("image_url"), attr<&R::scale>("scale"), attr<&R::model>("model").or_default("None"),
                 parameters_field<R>()},
      .repr_text = &upscale_repr,
  };
  return c;
}

// Only prompt is required. With image_url left out the request is text only; width and height are
// separate optional fields, and nothing in this table demands that they are given together.
const RecordClass<llm::VideoRequest>& video_request_class() {
  using R = llm::VideoRequest;
  static const RecordClass<R> c{
      .name = "VideoRequest",
      .value_name = "value",
      .doc = "Typed wrapper for a video generation request.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&R::prompt>("prompt"), attr<&R::image_url>("image_url").or_default("None"),
                 attr<&R::duration_seconds>("duration_seconds").or_default("None"),
                 attr<&R::negative_prompt>("negative_prompt").or_default("None"),
                 attr<&R::width>("width").or_default("None"), attr<&R::height>("height").or_default("None"),
                 attr<&R::model>("model").or_default("None"), parameters_field<R>()},
      .repr_text = [](const R& r) { return quoted_repr<R>("VideoRequest", "prompt", r.prompt); },
  };
  return c;
}

// Only text is required. The fields voice and voice_url are independent options: this table
// accepts both, one or neither, and makes no choice between them.
const RecordClass<llm::SpeechRequest>& speech_request_class() {
  using R = llm::SpeechRequest;
  static const RecordClass<R> c{
      .name = "SpeechRequest",
      .value_name = "value",
      .doc = "Typed wrapper for a text-to-speech request.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&R::text>("text"), attr<&R::voice>("voice").or_default("None"),
                 attr<&R::voice_url>("voice_url").or_default("None"), attr<&R::language>("language").or_default("None"),
                 attr<&R::speed>("speed").or_default("None"), attr<&R::model>("model").or_default("None"),
                 parameters_field<R>()},
      .repr_text = [](const R& r) { return quoted_repr<R>("SpeechRequest", "text", r.text); },
  };
  return c;
}

// Both name and reference_urls are required. Unlike the other capability requests this one has no
// model field, so a provider-specific choice has to travel in parameters.
const RecordClass<llm::VoiceCloneRequest>& voice_clone_request_class() {
  using R = llm::VoiceCloneRequest;
  static const RecordClass<R> c{
      .name = "VoiceCloneRequest",
      .value_name = "value",
      .doc = "Typed wrapper for a voice cloning request.\n\n"
             "No built-in provider implements voice cloning natively; this class exists for user-defined\n"
             "`CustomProvider` subclasses that wrap hosted voice-cloning services.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&R::name>("name"), attr<&R::reference_urls>("reference_urls"),
                 attr<&R::language>("language").or_default("None"),
                 attr<&R::description>("description").or_default("None"), parameters_field<R>()},
      .repr_text = &voice_clone_repr,
  };
  return c;
}

// Only prompt is required; the length in seconds may be left open. Neither duration_seconds nor
// model appears in the repr, which shows the prompt alone.
const RecordClass<llm::MusicRequest>& music_request_class() {
  using R = llm::MusicRequest;
  static const RecordClass<R> c{
      .name = "MusicRequest",
      .value_name = "value",
      .doc = "Typed wrapper for a music/SFX generation request.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&R::prompt>("prompt"), attr<&R::duration_seconds>("duration_seconds").or_default("None"),
                 attr<&R::model>("model").or_default("None"), parameters_field<R>()},
      .repr_text = [](const R& r) { return quoted_repr<R>("MusicRequest", "prompt", r.prompt); },
  };
  return c;
}

// This is the one request whose prompt has a default, so it can be made from image_url alone. The
// default is written as "..." and not as "None", because prompt is a plain string in the record,
// as its use in quoted_repr shows. No rule here demands that a prompt or an image is present.
const RecordClass<llm::ThreeDRequest>& three_d_request_class() {
  using R = llm::ThreeDRequest;
  static const RecordClass<R> c{
      .name = "ThreeDRequest",
      .value_name = "value",
      .doc = "Typed wrapper for a 3D model generation request.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&R::prompt>("prompt").or_default("..."), attr<&R::image_url>("image_url").or_default("None"),
                 attr<&R::format>("format").or_default("None"), attr<&R::model>("model").or_default("None"),
                 parameters_field<R>()},
      .repr_text = [](const R& r) { return quoted_repr<R>("ThreeDRequest", "prompt", r.prompt); },
  };
  return c;
}

// The image address takes the place of a prompt: it is the one required field and the one shown in
// the repr.
const RecordClass<llm::BackgroundRemovalRequest>& background_removal_request_class() {
  using R = llm::BackgroundRemovalRequest;
  static const RecordClass<R> c{
      .name = "BackgroundRemovalRequest",
      .value_name = "value",
      .doc = "Typed wrapper for a background removal request.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&R::image_url>("image_url"), attr<&R::model>("model").or_default("None"), parameters_field<R>()},
      .repr_text = [](const R& r) { return quoted_repr<R>("BackgroundRemovalRequest", "image_url", r.image_url); },
  };
  return c;
}

// Body of the static method TranscriptionRequest.from_file. It binds the arguments, converts them
// all, and only then builds the record, so a bad argument raises before any request exists. The
// first parameter is the unused self slot of a static method.
Ref transcription_from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // In each entry the second value says whether the argument is required and the third whether it
  // is keyword-only. The bare "path" entry is required and may be given by position, while
  // {"language", false, true} is optional and must be named, as the docstring's signature says.
  static constexpr Param kParams[] = {{"path"}, {"language", false, true}, {"diarize", false, true}, {"model", false, true}};
  static constexpr Signature signature("from_file", kParams);
  // The 4 is the number of entries in kParams, and bound[0] to bound[3] follow their order. Adding
  // or moving a parameter means changing the table, this number and the indexes together.
  const auto bound = bind<4>(signature, args, nargs, kwnames);
  std::string path = PyConv<std::string>::from_py(bound[0], {nullptr, "path"});
  auto language = PyConv<std::optional<std::string>>::from_py(bound[1], {nullptr, "language"});
  // An omitted argument leaves a null slot. The plain bool conversion has no way to express "not
  // given", so null is tested first and yields False. An explicit None is not null and still goes
  // to the bool conversion, unlike language and model, whose optional converters receive the slot
  // as it is.
  const bool diarize = bound[2] != nullptr && PyConv<bool>::from_py(bound[2], {nullptr, "diarize"});
  auto model = PyConv<std::optional<std::string>>::from_py(bound[3], {nullptr, "model"});
  // The factory decides where the audio comes from, so it has to run first; the options are then
  // set on the record it returns. The path is moved in and must not be used after this.
  llm::TranscriptionRequest request = llm::TranscriptionRequest::from_file(std::move(path));
  request.language = std::move(language);
  request.diarize = diarize;
  request.model = std::move(model);
  return PyConv<llm::TranscriptionRequest>::to_py(request);
}

// There are two ways to get an instance: the keyword constructor, where audio_url is required, and
// the static from_file, which takes a path instead. The second is listed twice below, in methods
// for the running class and in stub for its type signature, and the two have to agree.
const RecordClass<llm::TranscriptionRequest>& transcription_request_class() {
  using R = llm::TranscriptionRequest;
  // Prepared in a lambda because the flags must be changed after method<> has built the entry. It
  // comes before the class table, which copies the finished entry into its methods.
  static PyMethodDef from_file = [] {
    // CPython splits the docstring at the "--" line and uses the part before it as the method's
    // text signature. That text is not derived from kParams, so a changed parameter or default has
    // to be changed in both places.
    PyMethodDef d = method<transcription_from_file>(
        "from_file",
        "from_file(path, *, language=None, diarize=False, model=None)\n--\n\n"
        "Create a transcription request from a local file path.\n\n"
        "This is the preferred constructor for local backends that read audio directly from disk. It sets\n"
        "`audio_source` to the file variant and leaves `audio_url` empty.\n\n"
        "Args:\n"
        "    path: Absolute or relative path to a local audio file (16-bit PCM mono 16 kHz WAV for whisper.cpp).\n"
        "    language: Optional ISO 639-1 language hint.\n"
        "    diarize: Enable speaker diarization (provider-dependent).\n"
        "    model: Optional provider-specific model override.");
    // With METH_STATIC the method can be called on the class without an object. Without the flag
    // it would be an instance method, and TranscriptionRequest.from_file("a.wav") would fail
    // because a str is not a TranscriptionRequest.
    d.ml_flags |= METH_STATIC;
    return d;
  }();
  static const RecordClass<R> c{
      .name = "TranscriptionRequest",
      .value_name = "value",
      .doc = "Typed wrapper for an audio transcription request.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&R::audio_url>("audio_url"), attr<&R::language>("language").or_default("None"),
                 attr<&R::diarize>("diarize").or_default("False"), attr<&R::model>("model").or_default("None"),
                 parameters_field<R>()},
      .repr_text = [](const R& r) { return quoted_repr<R>("TranscriptionRequest", "audio_url", r.audio_url); },
      .methods = {from_file},
      .stub = {stub::method("from_file",
                                   {{"path", stub::str()},
                                    {"language", stub::optional(stub::str())},
                                    {"diarize", stub::boolean()},
                                    {"model", stub::optional(stub::str())}},
                                   stub::own("TranscriptionRequest"))},
  };
  return c;
}

// ---- results ----

constexpr const char* kTimingDoc = "Request timing breakdown.";
constexpr const char* kCostDoc = "Cost in USD, if reported by the provider.";
// Default text for metadata_field. ComputeResult passes its own wording instead, which is why the
// doc string is a parameter there.
constexpr const char* kMetadataDoc = "Arbitrary provider-specific metadata (as a dict).";

// Shared by the JSON-valued attributes: metadata, a job's input and output, and the job entry of a
// result. It builds a Python value from a const record, so a caller who changes the returned dict
// does not change the record. The Python type follows the JSON value; this function does not check
// that it is an object.
Ref json_dict_value(const Json& value) { return json_to_py(value, Trust::Untrusted); }

// A template, so that each record type yields a plain function whose address can be given to
// computed<R>.
template <class R>
Ref metadata_of(const R& r) {
  return json_dict_value(r.metadata);
}

// metadata is a computed field because the JSON member must be turned into Python objects when
// read. No constructor hook is attached, so the field takes no part in construction; VoiceHandle,
// which does accept metadata, fills it in voice_handle_new.
template <class R>
FieldDef<R> metadata_field(const char* doc = kMetadataDoc) {
  return computed<R>("metadata", &metadata_of<R>, stub::dict(stub::str(), stub::any()), doc);
}

// Pattern for the result classes: no construct entry, unlike the requests, and fields marked
// read_only, as instances come from C++ through PyConv. The repr is a fixed text, so printing a
// result never dumps its images or metadata.
const RecordClass<llm::ImageResult>& image_result_class() {
  using R = llm::ImageResult;
  static const RecordClass<R> c{
      .name = "ImageResult",
      .doc = "Result of an image generation or upscale operation.",
      .fields = {attr<&R::images>("images", "The generated or upscaled images.").read_only(),
                 attr<&R::timing>("timing", kTimingDoc).read_only(), attr<&R::cost>("cost", kCostDoc).read_only(),
                 metadata_field<R>()},
      .repr_text = [](const R&) { return std::string("ImageResult(...)"); },
  };
  return c;
}

// Differs from ImageResult only in its payload field, videos; timing, cost and metadata are
// declared the same way and share their doc texts.
const RecordClass<llm::VideoResult>& video_result_class() {
  using R = llm::VideoResult;
  static const RecordClass<R> c{
      .name = "VideoResult",
      .doc = "Result of a video generation operation.",
      .fields = {attr<&R::videos>("videos", "The generated videos.").read_only(),
                 attr<&R::timing>("timing", kTimingDoc).read_only(), attr<&R::cost>("cost", kCostDoc).read_only(),
                 metadata_field<R>()},
      .repr_text = [](const R&) { return std::string("VideoResult(...)"); },
  };
  return c;
}

// The payload field is named audio, in the singular, although it holds clips; code that handles
// several result kinds alike cannot form the attribute name by adding an "s".
const RecordClass<llm::AudioResult>& audio_result_class() {
  using R = llm::AudioResult;
  static const RecordClass<R> c{
      .name = "AudioResult",
      .doc = "Result of an audio generation or TTS operation.",
      .fields = {attr<&R::audio>("audio", "The generated audio clips.").read_only(),
                 attr<&R::timing>("timing", kTimingDoc).read_only(), attr<&R::cost>("cost", kCostDoc).read_only(),
                 metadata_field<R>()},
      .repr_text = [](const R&) { return std::string("AudioResult(...)"); },
  };
  return c;
}

// The payload attribute models holds the generated 3D models. It is unrelated to the model field
// of the requests, which names the model to run.
const RecordClass<llm::ThreeDResult>& three_d_result_class() {
  using R = llm::ThreeDResult;
  static const RecordClass<R> c{
      .name = "ThreeDResult",
      .doc = "Result of a 3D model generation operation.",
      .fields = {attr<&R::models>("models", "The generated 3D models.").read_only(),
                 attr<&R::timing>("timing", kTimingDoc).read_only(), attr<&R::cost>("cost", kCostDoc).read_only(),
                 metadata_field<R>()},
      .repr_text = [](const R&) { return std::string("ThreeDResult(...)"); },
  };
  return c;
}

// Prints all four fields, as a segment is small. The two times use the plain float layout. The
// speaker goes through append_repr and not append_debug_quoted, because the label may be absent
// when diarization was off.
std::string segment_repr(const llm::TranscriptionSegment& s) {
  std::string out = "TranscriptionSegment(text=";
  codec::append_debug_quoted(out, s.text);
  out += ", start=";
  codec::append_float(out, s.start, codec::FloatLayout::Plain);
  out += ", end=";
  codec::append_float(out, s.end, codec::FloatLayout::Plain);
  out += ", speaker=";
  append_repr(out, s.speaker);
  return out + ")";
}

// Has no constructor entry either: segments are read from a TranscriptionResult and are not made
// in Python.
const RecordClass<llm::TranscriptionSegment>& transcription_segment_class() {
  using R = llm::TranscriptionSegment;
  static const RecordClass<R> c{
      .name = "TranscriptionSegment",
      .doc = "A single segment within a transcription.",
      .fields = {attr<&R::text>("text", "The transcribed text for this segment.").read_only(),
                 attr<&R::start>("start", "Start time in seconds.").read_only(),
                 attr<&R::end>("end", "End time in seconds.").read_only(),
                 attr<&R::speaker>("speaker", "Speaker label, if diarization was enabled.").read_only()},
      .repr_text = &segment_repr,
  };
  return c;
}

// Both text and segments are exposed side by side, and nothing here derives one from the other.
// The repr leaves the text out, so logging a result does not print a whole transcript.
const RecordClass<llm::TranscriptionResult>& transcription_result_class() {
  using R = llm::TranscriptionResult;
  static const RecordClass<R> c{
      .name = "TranscriptionResult",
      .doc = "Result of a transcription operation.",
      .fields = {attr<&R::text>("text", "The full transcribed text.").read_only(),
                 attr<&R::segments>("segments", "Time-aligned segments, if available.").read_only(),
                 attr<&R::language>("language", "Detected or specified language code (e.g. \"en\", \"fr\").").read_only(),
                 attr<&R::timing>("timing", kTimingDoc).read_only(), attr<&R::cost>("cost", kCostDoc).read_only(),
                 metadata_field<R>()},
      .repr_text = [](const R&) { return std::string("TranscriptionResult(...)"); },
  };
  return c;
}

// Gives the job as a dict, not as a JobHandle object, so result.job["id"] works while
// result.job.id does not. JobHandle supports the same key access, so code that reads by key can
// take either.
Ref compute_result_job(const llm::ComputeResult& r) {
  // The test must come before the dereference below, since reading an empty optional is undefined
  // behaviour. A result without a job reads as None.
  if (!r.job) return none();
  // Written as the record's own form: the submission time in RFC 3339 with "Z".
  return json_dict_value(codec::to_json_value(*r.job));
}

// The generic result keeps its output as JSON, so output and job are computed fields while timing
// and cost are plain members. No repr_text is set, in contrast to the typed results above.
const RecordClass<llm::ComputeResult>& compute_result_class() {
  using R = llm::ComputeResult;
  static const RecordClass<R> c{
      .name = "ComputeResult",
      .doc = "Result of a completed compute job (generic, untyped output).",
      .fields = {computed<R>("job", &compute_result_job, stub::any(),
                             "The job handle that produced this result, if available (as a dict)."),
                 computed<R>("output", [](const R& r) { return json_dict_value(r.output); },
                             stub::dict(stub::str(), stub::any()), "Output data (model-specific JSON)."),
                 attr<&R::timing>("timing", kTimingDoc).read_only(), attr<&R::cost>("cost", kCostDoc).read_only(),
                 metadata_field<R>("Raw provider-specific metadata (as a dict).")},
  };
  return c;
}

// ---- voice handles ----

Ref voice_handle_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // All six arguments are keyword-only (third value true), and the first three are required
  // (second value true). The order fixes the meaning of bound[0] to bound[5] below.
  static constexpr Param kParams[] = {{"id", true, true},           {"name", true, true},
                                      {"provider", true, true},     {"language", false, true},
                                      {"description", false, true}, {"metadata", false, true}};
  static constexpr Signature signature("VoiceHandle", kParams);
  // Uses bind_tuple because a type's new function receives a tuple and a dict, not the argument
  // array that from_file gets.
  const auto bound = bind_tuple<6>(signature, args, kwargs);
  llm::VoiceHandle voice;
  // Conversion follows the order of the table, and each call passes the argument's name for the
  // error text. If id and name are both wrong, the error is about id.
  voice.id = PyConv<std::string>::from_py(bound[0], {nullptr, "id"});
  voice.name = PyConv<std::string>::from_py(bound[1], {nullptr, "name"});
  voice.provider = PyConv<std::string>::from_py(bound[2], {nullptr, "provider"});
  voice.language = PyConv<std::optional<std::string>>::from_py(bound[3], {nullptr, "language"});
  voice.description = PyConv<std::optional<std::string>>::from_py(bound[4], {nullptr, "description"});
  // Both an omitted argument (null) and an explicit None become an empty JSON object, so metadata
  // reads back as an empty dict and not as None. Requests differ here: their missing parameters
  // are stored as JSON null.
  voice.metadata = bound[5] == nullptr || bound[5] == Py_None ? Json(codec::JsonObject{}) : py_to_json(bound[5]);
  // The object is created for the type Python passed in, not for a fixed one. This is the last
  // step, so a failed conversion above leaves no half-filled handle behind.
  return wrap(type, std::make_shared<llm::VoiceHandle>(std::move(voice)));
}

// Shows the three required fields only. Language, description and metadata are left out, so
// handles that differ just in those look alike when printed.
std::string voice_handle_repr(const llm::VoiceHandle& v) {
  std::string out = "VoiceHandle(id=";
  codec::append_debug_quoted(out, v.id);
  out += ", name=";
  codec::append_debug_quoted(out, v.name);
  out += ", provider=";
  codec::append_debug_quoted(out, v.provider);
  return out + ")";
}

// Construction is written by hand here, with new_body in place of the field-driven constructor.
// The argument table in voice_handle_new, the signature text and the stub's constructor list
// describe the same six arguments and must be changed together.
const RecordClass<llm::VoiceHandle>& voice_handle_class() {
  using R = llm::VoiceHandle;
  using namespace stub;
  static const RecordClass<R> c{
      .name = "VoiceHandle",
      .doc = "A persisted voice identifier returned by a voice-cloning provider.\n\n"
             "Unlike the other result types, a `VoiceHandle` is both produced by provider methods\n"
             "(`clone_voice`, `list_voices`) and passed back into them (`delete_voice`), so it can be\n"
             "constructed from Python.",
      .fields = {attr<&R::id>("id", "The provider's own identifier for the voice.").read_only(),
                 attr<&R::name>("name", "Human-readable name for the voice.").read_only(),
                 attr<&R::provider>("provider", "The id of the provider that owns the voice.").read_only(),
                 attr<&R::language>("language", "Optional language code for a language-specific voice.").read_only(),
                 attr<&R::description>("description", "Optional description of the voice.").read_only(),
                 metadata_field<R>()},
      .new_body = &voice_handle_new,
      .signature = "VoiceHandle(*, id, name, provider, language=None, description=None, metadata=None)",
      .repr_text = &voice_handle_repr,
      .stub = {constructor({{"id", str()},
                            {"name", str()},
                            {"provider", str()},
                            {"language", optional(str())},
                            {"description", optional(str())},
                            {"metadata", optional(object())}})},
  };
  return c;
}

// ---- jobs ----

std::string compute_request_repr(const llm::ComputeRequest& r) { return "ComputeRequest(model='" + r.model + "')"; }

// model and input are required, webhook is optional. The input field needs two directions: the
// lambda turns the stored JSON into Python for reading, and constructed_by stores the constructor
// argument. It is declared second but converted last, so a bad webhook is reported before input is
// converted.
const RecordClass<llm::ComputeRequest>& compute_request_class() {
  using R = llm::ComputeRequest;
  static const RecordClass<R> c{
      .name = "ComputeRequest",
      .value_name = "value",
      .doc = "Input for a raw compute job.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&R::model>("model", ""),
                 computed<R>("input", [](const R& r) { return json_dict_value(r.input); },
                             stub::dict(stub::str(), stub::any()), "")
                     .constructed_by(&set_member<&R::input>, stub::any())
                     .converted_last(),
                 attr<&R::webhook>("webhook", "").or_default("None")},
      .repr_text = &compute_request_repr,
  };
  return c;
}

// Used by both the attribute and the key access, so j.submitted_at and j["submitted_at"] give the
// same text. The string view lives only within this one expression, and the Python string is made
// before the formatted text goes away.
Ref job_handle_submitted_at(const llm::JobHandle& j) { return to_python(std::string_view(j.submitted_at.to_rfc3339())); }

// Lets a handle be read like a dict with four fixed keys: j["model"] gives the same value as
// j.model. Matching is exact and case-sensitive, so j["Model"] ends in KeyError. A new field has
// to be added here by hand to be reachable by key.
Ref job_handle_getitem(PyObject* self, PyObject* key) {
  const llm::JobHandle& j = value_of<llm::JobHandle>(self);
  const std::string name = extract_string(key, {nullptr, "key"});
  if (name == "id") return to_python(std::string_view(j.id));
  if (name == "model") return to_python(std::string_view(j.model));
  if (name == "provider") return to_python(std::string_view(j.provider));
  if (name == "submitted_at") return job_handle_submitted_at(j);
  // The caller's key object itself becomes the KeyError argument, as with a dict. The Python error
  // must be set before the next call, which leaves the function by throwing and so stands in for a
  // return.
  PyErr_SetObject(PyExc_KeyError, key);
  throw_python_error();
}

// The function CPython calls for j[key]. C++ exceptions must not pass into the interpreter's C
// code, so guarded stops them and returns null, which tells Python that an error is set. On
// success release() hands the new reference over to the interpreter.
PyObject* job_handle_subscript(PyObject* self, PyObject* key) {
  return guarded([&] { return job_handle_getitem(self, key).release(); }, static_cast<PyObject*>(nullptr));
}

// Shows the three text fields and leaves out the submission time. For id "j1", provider "p" and
// model "m" the text is JobHandle(id='j1', provider='p', model='m').
std::string job_handle_repr(const llm::JobHandle& j) {
  return "JobHandle(id='" + j.id + "', provider='" + j.provider + "', model='" + j.model + "')";
}

// The __getitem__ entry in stub only declares the method for type checkers. What makes key access
// work is the slot added in job_handle_spec.
const RecordClass<llm::JobHandle>& job_handle_class() {
  using R = llm::JobHandle;
  static const RecordClass<R> c{
      .name = "JobHandle",
      .doc = "A handle to a submitted compute job.",
      .fields = {attr<&R::id>("id", "The provider-assigned job identifier.").read_only(),
                 attr<&R::provider>("provider", "The provider name (e.g. \"fal\").").read_only(),
                 attr<&R::model>("model", "The model/endpoint that was invoked.").read_only(),
                 computed<R>("submitted_at", &job_handle_submitted_at, stub::str(),
                             "When the job was submitted (ISO 8601 string).")},
      .repr_text = &job_handle_repr,
      .stub = {stub::method("__getitem__", {{"key", stub::str()}}, stub::any())},
  };
  return c;
}

// Takes a copy of the generated description and extends it, leaving the one held by
// record_class_spec unchanged. The result is a static, so the extra slot is added once however
// often this is called.
const ClassSpec& job_handle_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = record_class_spec<llm::JobHandle, job_handle_class>();
    // From this slot CPython provides both j[key] and __getitem__. Slot entries hold an untyped
    // pointer, hence the cast; the compiler therefore does not check the function's signature
    // here.
    s.slots.push_back({Py_mp_subscript, reinterpret_cast<void*>(&job_handle_subscript)});
    return s;
  }();
  return spec;
}

// JobStatus: built only by its factories; compared by value; unhashable.
template <llm::JobStatus (*Make)()>
Ref job_status_factory(PyObject*) {
  // Each call makes a fresh status, so JobStatus.queued() returns a new object every time. Compare
  // statuses with == and not with "is".
  return PyConv<llm::JobStatus>::to_py(Make());
}

// The one factory with an argument. Because the message is extracted before the status is built, a
// value that is not a string raises and no status is created.
Ref job_status_failed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"error"}};
  static constexpr Signature signature("failed", kParams);
  const auto bound = bind<1>(signature, args, nargs, kwnames);
  return PyConv<llm::JobStatus>::to_py(llm::JobStatus::failed(extract_string(bound[0], {nullptr, "error"})));
}

// The text mirrors the factory call: a queued status prints as JobStatus.queued, a failed one as
// JobStatus.failed followed by the quoted message in brackets. An empty message still gets the
// brackets, because the test is on the kind and not on the text.
std::string job_status_repr(const llm::JobStatus& s) {
  std::string out = "JobStatus.";
  out += s.kind_name();
  if (s.kind == llm::JobStatus::Kind::Failed) {
    out += '(';
    codec::append_debug_quoted(out, s.error);
    out += ')';
  }
  return out;
}

constexpr StringConstant kJobStatusConstants[] = {{"QUEUED", "queued"},
                                                  {"RUNNING", "running"},
                                                  {"COMPLETED", "completed"},
                                                  {"FAILED", "failed"},
                                                  {"CANCELLED", "cancelled"}};

// The record's factory is a template argument, so each one gets its own plain C function and needs
// no stored state. It fits only factories without arguments, which is why failed is built
// separately.
template <llm::JobStatus (*Make)()>
PyMethodDef status_factory(const char* name, const char* doc) {
  PyMethodDef d = noargs_method<job_status_factory<Make>>(name, doc);
  // Needed so that JobStatus.queued() works on the class itself. As an instance method it would
  // need an existing status, and this class offers no constructor to get the first one.
  d.ml_flags |= METH_STATIC;
  return d;
}

const RecordClass<llm::JobStatus>& job_status_class() {
  using R = llm::JobStatus;
  using namespace stub;
  // Two different things named method are used in this function: method<...> builds a runtime
  // method entry, while method("...") in the stub list comes from the stub namespace and only
  // describes a signature.
  static PyMethodDef failed = [] {
    PyMethodDef d = method<job_status_failed>(
        "failed", "failed(error)\n--\n\nBuild the ``Failed`` variant with an error message.");
    d.ml_flags |= METH_STATIC;
    return d;
  }();
  static const RecordClass<R> c{
      .name = "JobStatus",
      .doc = "Status of a compute job.\n\n"
             "Carries both a discriminator (`kind`) and, for the failed kind, the optional `error` message.\n"
             "A status is expressed either through the factories (`JobStatus.failed(\"...\")`) or through the\n"
             "legacy string constants (`JobStatus.QUEUED`, ...).",
      .fields = {computed<R>("kind", [](const R& s) { return to_python(s.kind_name()); }, str(),
                             "Discriminator: one of \"queued\", \"running\", \"completed\", \"failed\", \"cancelled\"."),
                 computed<R>("error",
                             [](const R& s) {
                               // The choice depends on the kind, not on whether the message is
                               // empty: failed("") reads back as an empty string, while every
                               // other kind gives None.
                               return s.kind == llm::JobStatus::Kind::Failed ? to_python(std::string_view(s.error))
                                                                              : none();
                             },
                             optional(str()), "The error message for ``Failed`` variants. ``None`` otherwise.")},
      .repr_text = &job_status_repr,
      .value_equality = true,
      .methods = {status_factory<&R::queued>("queued", "queued()\n--\n\nBuild the ``Queued`` variant."),
                  status_factory<&R::running>("running", "running()\n--\n\nBuild the ``Running`` variant."),
                  status_factory<&R::completed>("completed", "completed()\n--\n\nBuild the ``Completed`` variant."),
                  failed,
                  status_factory<&R::cancelled>("cancelled", "cancelled()\n--\n\nBuild the ``Cancelled`` variant.")},
      .class_attributes = &set_string_constants<kJobStatusConstants>,
      .stub = {method("queued", {}, own("JobStatus")), method("running", {}, own("JobStatus")),
               method("completed", {}, own("JobStatus")),
               method("failed", {{"error", str()}}, own("JobStatus")),
               method("cancelled", {}, own("JobStatus")), attr("QUEUED", str()), attr("RUNNING", str()),
               attr("COMPLETED", str()), attr("FAILED", str()), attr("CANCELLED", str()),
               method("__eq__", {{"value", object()}}, boolean()), method("__ne__", {{"value", object()}}, boolean())},
  };
  return c;
}

}  // namespace

// Each slot stores just the address of a function, so no class table is built while the globals
// are initialised. The record named here has to be the one whose PyConv in compute.h refers to the
// same slot.
TypeSlot image_request_type(&record_class_spec<llm::ImageRequest, image_request_class>);
TypeSlot upscale_request_type(&record_class_spec<llm::UpscaleRequest, upscale_request_class>);
TypeSlot video_request_type(&record_class_spec<llm::VideoRequest, video_request_class>);
TypeSlot speech_request_type(&record_class_spec<llm::SpeechRequest, speech_request_class>);
TypeSlot voice_clone_request_type(&record_class_spec<llm::VoiceCloneRequest, voice_clone_request_class>);
TypeSlot music_request_type(&record_class_spec<llm::MusicRequest, music_request_class>);
TypeSlot three_d_request_type(&record_class_spec<llm::ThreeDRequest, three_d_request_class>);
TypeSlot background_removal_request_type(
    &record_class_spec<llm::BackgroundRemovalRequest, background_removal_request_class>);
TypeSlot transcription_request_type(&record_class_spec<llm::TranscriptionRequest, transcription_request_class>);
TypeSlot image_result_type(&record_class_spec<llm::ImageResult, image_result_class>);
TypeSlot video_result_type(&record_class_spec<llm::VideoResult, video_result_class>);
TypeSlot audio_result_type(&record_class_spec<llm::AudioResult, audio_result_class>);
TypeSlot three_d_result_type(&record_class_spec<llm::ThreeDResult, three_d_result_class>);
TypeSlot transcription_result_type(&record_class_spec<llm::TranscriptionResult, transcription_result_class>);
TypeSlot transcription_segment_type(&record_class_spec<llm::TranscriptionSegment, transcription_segment_class>);
TypeSlot compute_result_type(&record_class_spec<llm::ComputeResult, compute_result_class>);
TypeSlot voice_handle_type(&record_class_spec<llm::VoiceHandle, voice_handle_class>);
TypeSlot compute_request_type(&record_class_spec<llm::ComputeRequest, compute_request_class>);
// The one slot with a hand-made description. With record_class_spec used directly, as in the other
// lines, handles would lose key access although the stub still declares it.
TypeSlot job_handle_type(&job_handle_spec);
TypeSlot job_status_type(&record_class_spec<llm::JobStatus, job_status_class>);

Ref voice_handles_to_pylist(const std::vector<llm::VoiceHandle>& voices) {
  // The vector conversion hands each element to PyConv<llm::VoiceHandle>, so the objects have the
  // registered VoiceHandle type. No voices gives an empty list, not None.
  return PyConv<std::vector<llm::VoiceHandle>>::to_py(voices);
}

void add_compute_record_entries(PyObject* module) {
  // A class that is missing from this list is not added to the module, even if its slot exists. A
  // new record class needs its table function, its slot definition, the extern and PyConv lines in
  // compute.h, and an entry here.
  module_add_classes(module, {&image_request_type, &upscale_request_type, &video_request_type, &speech_request_type,
                              &voice_clone_request_type, &music_request_type, &three_d_request_type,
                              &background_removal_request_type, &transcription_request_type, &image_result_type,
                              &video_result_type, &audio_result_type, &three_d_result_type, &transcription_result_type,
                              &transcription_segment_type, &compute_result_type, &voice_handle_type,
                              &compute_request_type, &job_handle_type, &job_status_type});
}

}  // namespace ploven::py
