#include "python/modelclient/client.h"

#include <atomic>
#include <limits>
#include <mutex>

#include "platform/core/forced_unwind.h"
#include "platform/runtime/bounded.h"
#include "controlplane/client.h"
#include "modelclient/client.h"
#include "python/bind/asyncio.h"
#include "python/bind/callback.h"
#include "python/bind/error.h"
#include "python/bind/gil.h"
#include "python/byte_input.h"
#include "python/method_forms.h"
#include "python/modelclient/reply.h"
#include "python/modelclient/request.h"
#include "python/modelclient/stream.h"
#include "python/registry.h"

namespace ploven::py {

ExceptionSlot control_plane_exception = subsystem_exception("ploven.ControlPlaneException");

int max_receive_bytes_argument(PyObject* value, const char* function) {
  if (value == nullptr || value == Py_None) return net::kDefaultMaxReceiveBytes;
  if (!PyLong_Check(value) || PyBool_Check(value)) {
    throw_wrong_type({function, "max_receive_message_bytes"}, "int", value);
  }
  const long long bytes = PyLong_AsLongLong(value);
  if (bytes == -1 && PyErr_Occurred()) clear_error_for_fallback();
  if (bytes < 1 || bytes > std::numeric_limits<int>::max()) {
    PyErr_SetString(PyExc_ValueError, "max_receive_message_bytes must be between 1 and 2147483647");
    throw_python_error();
  }
  return static_cast<int>(bytes);
}

namespace {

namespace ms = modelserver;
using modelclient::ModelServerClient;
using ClientInstance = Instance<ModelServerClient>;

// One unary method: the keys of its request dict in reading order, its gRPC method, its success record.
struct UnaryMethod {
  const char* name;
  const char* grpc_method;
  std::vector<ms::KeyReader> request;  // in the order the keys are read
  ms::ReplyReader reply;
  std::vector<int> wire_order{};  // the fields' order on the wire, when it differs from the reading order
};

ms::ReplyReader adapter_status() {
  return ms::record({{"adapter_id", ms::string()}, {"scale", ms::f32()}, {"source_dir", ms::string()},
                     {"memory_bytes", ms::u64()}});
}
ms::ReplyReader version_only() { return ms::record({{"envelope_version", ms::u32()}}); }
ms::ReplyReader audio_reply() {
  return ms::record({{"envelope_version", ms::u32()}, {"mime", ms::string()}, {"data", ms::raw_bytes()},
                     {"sample_rate_hz", ms::optional(ms::u32())}});
}

const std::vector<UnaryMethod>& unary_methods() {
  using namespace ms;
  static const std::vector<UnaryMethod> methods = {
      {"complete", "Complete",
       {messages(), required_string("model_id"), optional_u32("max_tokens"), optional_f32("temperature"),
        optional_f32("top_p"), string_list("stop"), string_or_empty("response_format_json"),
        string_or_empty("extra_json"), string_map("tags")},
       record({{"envelope_version", u32()}, {"text", string()}, {"prompt_tokens", optional(u32())},
               {"completion_tokens", optional(u32())}, {"finish_reason", optional(string())},
               {"tool_calls_json", text_bytes("tool_calls_json")}}),
       {1, 0, 2, 3, 4, 5, 6, 7, 8}},
      {"embed", "Embed",
       {required_string_list("inputs"), required_string("model_id"), optional_u32("dimensions"),
        string_or_empty("extra_json")},
       record({{"envelope_version", u32()}, {"vectors", sequence(sequence(f32()))}, {"prompt_tokens", optional(u32())}}),
       {1, 0, 2, 3}},
      {"generate_image", "GenerateImage",
       {required_string("model_id"), required_string("prompt"), optional_string("negative_prompt"),
        optional_u32("width"), optional_u32("height"), optional_u32("num_images"), optional_u64("seed"),
        string_or_empty("image_config_json")},
       record({{"envelope_version", u32()},
               {"images", sequence(record({{"mime", string()}, {"data", raw_bytes()}}))}})},
      {"generate_music", "GenerateMusic",
       {required_string("model_id"), required_string("prompt"), optional_f32("duration_secs"), optional_u64("seed"),
        string_or_empty("extra_json")},
       audio_reply()},
      {"text_to_speech", "TextToSpeech",
       {required_string("model_id"), required_string("text"), optional_string("voice"), optional_string("language"),
        optional_u32("sample_rate_hz"), string_or_empty("audio_config_json")},
       audio_reply()},
      {"transcribe", "Transcribe",
       {required_string("model_id"), required_bytes("audio"), required_string("mime"), optional_string("language"),
        string_or_empty("extra_json")},
       record({{"envelope_version", u32()}, {"text", string()}, {"language", optional(string())},
               {"segments_json", text_bytes("segments_json")}})},
      {"load", "Load", {required_string("model_id")}, version_only()},
      {"load_from_hf", "LoadFromHf",
       {backend_hint(), string_or_empty("extra_options_json"), required_string("model_id"), required_string("repo"),
        optional_u64("memory_estimate_bytes"), optional_string("gguf_file"), optional_string("revision"),
        optional_string("hf_token")},
       record({{"envelope_version", u32()}, {"chosen_backend", labels({"auto", "omniengine", "tensorkit", "llama_cpp"})}}),
       {2, 3, 4, 0, 5, 6, 7, 1}},
      {"unload", "Unload", {required_string("model_id")}, version_only()},
      {"load_adapter", "LoadAdapter",
       {required_string("model_id"), required_string("adapter_dir"), required_string("adapter_id"), required_f32("scale")},
       record({{"envelope_version", u32()}, {"adapter_id", string()}, {"memory_bytes", u64()},
               {"mount_strategy", labels({"attached", "rebuilt", "merged"})}})},
      {"unload_adapter", "UnloadAdapter", {required_string("model_id"), required_string("adapter_id")}, version_only()},
      {"list_adapters", "ListAdapters", {required_string("model_id")},
       record({{"envelope_version", u32()}, {"adapters", sequence(adapter_status())}})},
  };
  return methods;
}

// The record read behind the reply's outcome; a payload that does not decode is the encoding failure.
rt::Task<ms::ReplyValue> call_task(std::shared_ptr<ModelServerClient> client, const char* method, std::string payload,
                                   ms::ReplyReader reply) {
  const std::string bytes = co_await client->unary(method, std::move(payload));
  net::CompactReader in(bytes);
  modelclient::read_outcome(in);
  try {
    co_return reply(in);
  } catch (const net::CompactError& error) {
    throw modelclient::ClientError::encoding(error.kind());
  }
}

Ref start_call(PyObject* self, const char* method, std::string payload, ms::ReplyReader reply) {
  auto client = reinterpret_cast<ClientInstance*>(self)->value;
  return into_future(call_task(std::move(client), method, std::move(payload), std::move(reply)),
                     [](ms::ReplyValue value) { return ms::to_python(value); });
}

constexpr Param kRequestParam[] = {{"request"}};

template <std::size_t I>
Ref unary_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const UnaryMethod& spec = unary_methods()[I];
  static const Signature signature(spec.name, kRequestParam);
  const Bound<1> bound = bind<1>(signature, args, nargs, kwnames);
  if (!PyDict_Check(bound[0])) throw_wrong_type({nullptr, "request"}, "dict", bound[0]);
  std::string payload = ms::read_request(bound[0], spec.request, spec.wire_order);
  return start_call(self, spec.grpc_method, std::move(payload), spec.reply);
}

constexpr Param kModelIdParam[] = {{"model_id"}};
constexpr Signature kIsLoadedSignature("is_loaded", kModelIdParam);
constexpr Param kStatusParams[] = {{"model_id", false}};
constexpr Signature kStatusSignature("status", kStatusParams);

Ref is_loaded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kIsLoadedSignature, args, nargs, kwnames);
  net::CompactWriter out;
  out.u32(1);
  out.string(extract_string_view(bound[0], {nullptr, "model_id"}));
  return start_call(self, "IsLoaded", std::move(out).take(),
                    ms::field_of(ms::record({{"envelope_version", ms::u32()}, {"loaded", ms::boolean()}}), "loaded"));
}

// The filter is accepted and not sent: the request carries the envelope version only.
Ref status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kStatusSignature, args, nargs, kwnames);
  extract_optional(bound[0], [](PyObject* v) { return extract_string_view(v, {nullptr, "model_id"}); });
  static const ms::ReplyReader reply = ms::record(
      {{"envelope_version", ms::u32()},
       {"models", ms::sequence(ms::record({{"id", ms::string()}, {"loaded", ms::boolean()},
                                           {"memory_estimate_bytes", ms::u64()}, {"pool", ms::pool()},
                                           {"adapters", ms::sequence(adapter_status())}}))}});
  return start_call(self, "Status", std::string("\x01"), reply);
}

// The request of a streamed completion is the same record as a whole one's.
Ref stream_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature signature("stream_complete", kRequestParam);
  const Bound<1> bound = bind<1>(signature, args, nargs, kwnames);
  if (!PyDict_Check(bound[0])) throw_wrong_type({nullptr, "request"}, "dict", bound[0]);
  const UnaryMethod& complete = unary_methods()[0];
  std::string payload = ms::read_request(bound[0], complete.request, complete.wire_order);
  return new_model_stream(stream_complete_stream_type.get(), reinterpret_cast<ClientInstance*>(self)->value,
                          std::move(payload), true);
}

Ref fetch_blob(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature signature("fetch_blob", kRequestParam);
  const Bound<1> bound = bind<1>(signature, args, nargs, kwnames);
  if (!PyDict_Check(bound[0])) throw_wrong_type({nullptr, "request"}, "dict", bound[0]);
  static const std::vector<ms::KeyReader> keys = {ms::required_string("blob_id"), ms::optional_u64("offset"),
                                                  ms::optional_u32("chunk_size")};
  std::string payload = ms::read_request(bound[0], keys);
  return new_model_stream(fetch_blob_stream_type.get(), reinterpret_cast<ClientInstance*>(self)->value,
                          std::move(payload), false);
}

// ---- upload_blob ----
//
// Three stages coupled only by two queues of 16, so that reading the iterator, encoding and writing to
// the network overlap: the pump reads the Python iterator and queues one frame per piece (after the
// upload's Start frame), the forwarder encodes each frame into the wire queue, and the call sends what the
// wire queue holds. The pump and the forwarder start before the call waits for the client's lock, so while
// another call holds it the iterator is read ahead until both queues are full, and no further. When the
// call ends (reply, failure or cancellation) the wire queue's receiving side goes, so the forwarder stops
// at its next put, and the pump reads no further piece than the one it may be waiting for.

constexpr std::size_t kQueuedFrames = 16;

/// One frame of an upload: Start names the blob, Data carries one piece, End says the blob is whole.
struct UploadFrame {
  enum class Kind : std::uint8_t { Start, Data, End };
  Kind kind;
  std::string bytes;                        // Start: the blob id; Data: the piece
  std::optional<std::string> content_type;  // Start only
};
using FrameQueue = rt::bounded::Queue<UploadFrame>;
using WireQueue = rt::bounded::Queue<std::string>;

std::string encode_frame(const UploadFrame& frame) {
  net::CompactWriter out;
  out.u32(static_cast<std::uint32_t>(frame.kind));
  out.u32(1);
  switch (frame.kind) {
    case UploadFrame::Kind::Start:
      out.string(frame.bytes);
      out.presence(false);  // the server's auxiliary number: never sent
      out.presence(frame.content_type.has_value());
      if (frame.content_type) out.string(*frame.content_type);
      break;
    case UploadFrame::Kind::Data:
      out.bytes(frame.bytes);
      break;
    case UploadFrame::Kind::End:
      break;
  }
  return std::move(out).take();
}

/// The Python side of an upload, and how its reading ended when it failed.
struct UploadSource {
  Locals locals;
  std::shared_ptr<Ref> iterator;
  std::atomic<bool> call_ended{false};  // the upload is over: no further piece is read
  Ref future;  // a weak reference to the upload's future, when it takes one; loop thread, lock held
  std::mutex lock;
  std::exception_ptr failure;  // what the iterator raised, or the TypeError of a piece that is not bytes

  /// Whether the upload is over, asked on the loop's thread just before an advance. The future is done
  /// as soon as it is cancelled, while its done-callbacks (which set `call_ended`) still wait for a turn
  /// of the loop: an advance that the previous one's answer starts within that same turn sees it here.
  /// Lock held.
  bool over() const {
    if (call_ended.load()) return true;
    if (!future) return false;
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* alive = nullptr;
    if (PyWeakref_GetRef(future.get(), &alive) < 0) throw_python_error();
    const Ref upload = Ref::steal(alive);
    return !upload || future_done(upload.get());
#else
    PyObject* upload = PyWeakref_GetObject(future.get());  // borrowed; None once the future is gone
    if (upload == nullptr) throw_python_error();
    if (upload == Py_None) return true;
    const Ref held = Ref::borrow(upload);  // kept while its done() runs
    return future_done(held.get());
#endif
  }
};

/// The upload ended before the pump's next advance was made: the iterator is not advanced again.
struct UploadOver {};

// The iterator's next piece through the one road: `__anext__` called and awaited on the caller's loop,
// unless the upload is over by then.
class NextPieceCall final : public PythonCall<std::string> {
 public:
  explicit NextPieceCall(std::shared_ptr<UploadSource> source) : source_(std::move(source)) {}
  Ref call() override {
    if (source_->over()) throw UploadOver{};
    return checked(PyObject_CallMethod(source_->iterator->get(), "__anext__", nullptr));
  }
  bool awaits(PyObject*) override { return true; }  // an async generator's step is no coroutine
  std::string convert(PyObject* value) override {
    const std::vector<std::uint8_t> bytes = read_byte_input(value, "upload_blob() chunk");
    return std::string(bytes.begin(), bytes.end());
  }

 private:
  std::shared_ptr<UploadSource> source_;
};

// Tells the pump that the upload is over, however it ends (reply, failure, cancellation), so the iterator
// is advanced at most once more: the advance the pump may be waiting for.
struct EndsUpload {
  std::shared_ptr<UploadSource> source;
  ~EndsUpload() { source->call_ended.store(true); }
};

// Queues a Data frame per piece and End once the iterator is exhausted. An iterator that raises, or a
// piece that is not bytes, ends the frames without End (the server sees no whole blob) and keeps the
// exception for the upload to raise; the end of the upload, or a frame queue nobody reads any more, ends
// it quietly.
rt::Task<void> read_pieces(std::shared_ptr<UploadSource> source, FrameQueue::Sender frames) {
  while (!source->call_ended.load()) {
    std::optional<std::string> piece;
    try {
      piece = co_await call_python<std::string>(source->locals, CallOn::Loop, std::make_unique<NextPieceCall>(source));
    } catch (const UploadOver&) {
      co_return;
    } catch (const PythonCallError& error) {
      std::exception_ptr failure;
      {
        GilGuard gil;
        const PyObject* raised = error.exception() ? error.exception()->value() : nullptr;
        if (raised == nullptr ||
            !PyErr_GivenExceptionMatches(const_cast<PyObject*>(raised), PyExc_StopAsyncIteration)) {
          failure = error.exception() ? std::make_exception_ptr(PythonError(*error.exception()))
                                      : std::current_exception();
        }
      }
      if (failure) {
        std::lock_guard guard(source->lock);
        source->failure = std::move(failure);
        co_return;
      }
    } PLOVEN_CATCH_ALL {
      std::lock_guard guard(source->lock);
      source->failure = std::current_exception();
      co_return;
    }
    UploadFrame frame{piece ? UploadFrame::Kind::Data : UploadFrame::Kind::End, {}, std::nullopt};
    if (piece) frame.bytes = std::move(*piece);
    const bool queued = co_await frames.send(std::move(frame));
    if (!queued || !piece) co_return;
  }
}

// The pump: reads the pieces, then lets go of the iterator with the interpreter lock held, so that it is
// released now rather than at the module's next entry into Python.
rt::Task<void> pump_pieces(std::shared_ptr<UploadSource> source, FrameQueue::Sender frames) {
  co_await read_pieces(source, std::move(frames));
  GilGuard gil;
  source->iterator.reset();
  source->future.reset();
}

// Encodes each frame, in order, into the wire queue; stops when the frames end or the call is gone.
rt::Task<void> forward_frames(FrameQueue::Receiver frames, WireQueue::Sender wire) {
  while (true) {
    std::optional<UploadFrame> frame = co_await frames.recv();
    if (!frame) co_return;
    std::string encoded = encode_frame(*frame);
    const bool queued = co_await wire.send(std::move(encoded));
    if (!queued) co_return;
  }
}

rt::Task<ms::ReplyValue> upload_task(std::shared_ptr<ModelServerClient> client, std::shared_ptr<UploadSource> source,
                                     std::string blob_id, std::string mime) {
  std::optional<std::string> content_type;
  if (!mime.empty()) content_type = std::move(mime);
  std::string bytes;
  {
    EndsUpload ends{source};
    std::pair<FrameQueue::Sender, FrameQueue::Receiver> frames = FrameQueue::channel(kQueuedFrames);
    UploadFrame start{UploadFrame::Kind::Start, std::move(blob_id), std::move(content_type)};
    const bool queued = co_await frames.first.send(std::move(start));
    if (!queued) throw modelclient::ClientError::transport("upload_blob: receiver dropped before Start frame");
    rt::spawn(pump_pieces(source, std::move(frames.first)));
    std::pair<WireQueue::Sender, WireQueue::Receiver> wire_queue = WireQueue::channel(kQueuedFrames);
    rt::spawn(forward_frames(std::move(frames.second), std::move(wire_queue.first)));
    auto wire = std::make_shared<WireQueue::Receiver>(std::move(wire_queue.second));
    bytes = co_await client->client_streaming("UploadBlob", [wire] { return wire->recv(); });
  }
  std::exception_ptr failure;
  {
    std::lock_guard guard(source->lock);
    failure = source->failure;
  }
  if (failure) std::rethrow_exception(failure);
  net::CompactReader in(bytes);
  modelclient::read_outcome(in);
  try {
    co_return ms::record({{"envelope_version", ms::u32()}, {"blob_id", ms::string()}, {"bytes_received", ms::u64()}})(in);
  } catch (const net::CompactError& error) {
    throw modelclient::ClientError::encoding(error.kind());
  }
}

constexpr Param kUploadParams[] = {{"chunks"}, {"blob_id", false, true}, {"mime", false, true}};
constexpr Signature kUploadSignature("upload_blob", kUploadParams);

Ref upload_blob(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<3> bound = bind<3>(kUploadSignature, args, nargs, kwnames);
  std::string blob_id;
  std::string mime;
  if (bound[1] != nullptr) blob_id = extract_string(bound[1], {nullptr, "blob_id"});
  if (bound[2] != nullptr) mime = extract_string(bound[2], {nullptr, "mime"});
  Ref aiter = Ref::steal(PyObject_GetAttrString(bound[0], "__aiter__"));
  Ref iterator;
  if (aiter) {
    iterator = checked(PyObject_CallNoArgs(aiter.get()));
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    clear_error_for_fallback();
    iterator = Ref::borrow(bound[0]);
  }
  auto source = std::make_shared<UploadSource>();
  source->iterator = std::make_shared<Ref>(std::move(iterator));
  source->locals = capture_locals();
  auto client = reinterpret_cast<ClientInstance*>(self)->value;
  Ref future = into_future(upload_task(std::move(client), source, std::move(blob_id), std::move(mime)),
                           [](ms::ReplyValue value) { return ms::to_python(value); });
  // The upload is over for the pump once its future is done, cancelled included: the done-callback tells
  // the pump on the runtime before it posts another advance, and the advance itself looks at the future,
  // for an advance started in the loop's turn that runs the callbacks, before they ran (an iterator's
  // held step released just before the cancel). The reference is weak, since a strong one would close a
  // cycle through the future's callback, which holds the source; a future that takes no weak reference
  // leaves the callback alone.
  add_done_callback(future.get(), make_callback([source](PyObject*) { source->call_ended.store(true); }));
  Ref weak = Ref::steal(PyWeakref_NewRef(future.get(), nullptr));
  if (weak) {
    source->future = std::move(weak);
  } else {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
    clear_error_for_fallback();
  }
  return future;
}

Ref wrap_client(std::shared_ptr<ModelServerClient> client) { return wrap(model_client_type.get(), std::move(client)); }

constexpr Param kConnectParams[] = {{"endpoint"}, {"max_receive_message_bytes", false, true}};
constexpr Signature kConnectSignature("connect", kConnectParams);

Ref connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kConnectSignature, args, nargs, kwnames);
  std::string endpoint = extract_string(bound[0], {nullptr, "endpoint"});
  const int max_receive = max_receive_bytes_argument(bound[1], "connect");
  return into_future(ModelServerClient::connect(std::move(endpoint), std::nullopt, max_receive), &wrap_client);
}

constexpr Param kTlsParams[] = {{"endpoint"},
                                {"ca_cert", true, true},
                                {"client_cert", false, true},
                                {"client_key", false, true},
                                {"max_receive_message_bytes", false, true}};
constexpr Signature kTlsSignature("connect_with_tls", kTlsParams);

Ref connect_with_tls(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<5> bound = bind<5>(kTlsSignature, args, nargs, kwnames);
  std::string endpoint = extract_string(bound[0], {nullptr, "endpoint"});
  modelclient::TlsPaths paths;
  paths.ca_cert = extract_string(bound[1], {nullptr, "ca_cert"});
  paths.client_cert = extract_optional(bound[2], [](PyObject* v) { return extract_string(v, {nullptr, "client_cert"}); });
  paths.client_key = extract_optional(bound[3], [](PyObject* v) { return extract_string(v, {nullptr, "client_key"}); });
  if (paths.client_cert.has_value() != paths.client_key.has_value()) {
    PyErr_SetString(PyExc_ValueError, "client_cert and client_key must be supplied together");
    throw_python_error();
  }
  const int max_receive = max_receive_bytes_argument(bound[4], "connect_with_tls");
  return into_future(ModelServerClient::connect(std::move(endpoint), std::move(paths), max_receive), &wrap_client);
}

Ref client_repr(PyObject*) { return py::to_python("ModelClient(...)"); }

template <std::size_t I>
PyMethodDef unary_definition(const char* doc) {
  return method<unary_call<I>>(unary_methods()[I].name, doc);
}

const ClassSpec& client_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<ModelServerClient>(
        "ploven.ModelClient",
        "Client of a model server (``ploven.modelserver.v1.PlovenModelServer``).\n\n"
        "Made by ``await ModelClient.connect(endpoint)`` or ``connect_with_tls``; every method takes a\n"
        "plain request dict and its awaitable yields a plain dict. Calls on one client reach the server\n"
        "one at a time; failures raise ``ControlPlaneError``.");
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<client_repr>)});
    s.methods = {
        static_method<connect>("connect",
                               "connect(endpoint, *, max_receive_message_bytes=None)\n--\n\n"
                               "Connect in plain text to the model server at ``endpoint``. A reply longer than\n"
                               "``max_receive_message_bytes`` (default 4 MiB) fails its call."),
        static_method<connect_with_tls>(
            "connect_with_tls",
            "connect_with_tls(endpoint, *, ca_cert, client_cert=None, client_key=None, max_receive_message_bytes=None)"
            "\n--\n\n"
            "Connect over TLS, trusting only the CA certificate file ``ca_cert``; ``client_cert`` and\n"
            "``client_key`` (given together) present a client identity for mutual TLS."),
        unary_definition<0>("complete($self, request)\n--\n\nRun one chat completion."),
        unary_definition<1>("embed($self, request)\n--\n\nEmbed a list of texts."),
        unary_definition<2>("generate_image($self, request)\n--\n\nGenerate images from a prompt."),
        unary_definition<3>("generate_music($self, request)\n--\n\nGenerate music from a prompt."),
        unary_definition<4>("text_to_speech($self, request)\n--\n\nSynthesize speech from a text."),
        unary_definition<5>("transcribe($self, request)\n--\n\nTranscribe audio to text."),
        unary_definition<6>("load($self, request)\n--\n\nLoad a model the server knows."),
        unary_definition<7>("load_from_hf($self, request)\n--\n\nHave the server fetch and register a hub model."),
        unary_definition<8>("unload($self, request)\n--\n\nUnload a model."),
        method<is_loaded>("is_loaded", "is_loaded($self, model_id)\n--\n\nWhether the model is loaded."),
        method<status>("status", "status($self, model_id=None)\n--\n\nEvery registered model with its adapters."),
        unary_definition<9>("load_adapter($self, request)\n--\n\nMount an adapter on a model."),
        unary_definition<10>("unload_adapter($self, request)\n--\n\nUnmount an adapter."),
        unary_definition<11>("list_adapters($self, request)\n--\n\nThe adapters mounted on a model."),
        method<stream_complete>("stream_complete",
                                "stream_complete($self, request)\n--\n\n"
                                "A streamed completion: returns a ``StreamCompleteStream`` at once; the call opens on\n"
                                "its first ``__anext__``."),
        method<upload_blob>("upload_blob",
                            "upload_blob($self, chunks, *, blob_id=\"\", mime=\"\")\n--\n\n"
                            "Upload the pieces that the asynchronous iterator ``chunks`` yields (bytes, bytearray or\n"
                            "sequences of ints 0 to 255) as the blob ``blob_id``. An iterator that raises, or a piece\n"
                            "that is not bytes, ends the upload without its End frame (the server sees no whole\n"
                            "blob) and the upload raises that exception once the server has answered."),
        method<fetch_blob>("fetch_blob",
                           "fetch_blob($self, request)\n--\n\n"
                           "The pieces of a stored blob: returns a ``FetchBlobStream`` at once; the call opens on\n"
                           "its first ``__anext__``."),
    };
    using namespace stub;
    const Type request = dict(str(), any());
    const Type result = awaitable(dict(str(), any()));
    s.stub = {method("connect", {{"endpoint", str()}, {"max_receive_message_bytes", optional(integer())}},
                     awaitable(own("ModelClient"))),
              method("connect_with_tls",
                     {{"endpoint", str()}, {"ca_cert", str()}, {"client_cert", optional(str())},
                      {"client_key", optional(str())}, {"max_receive_message_bytes", optional(integer())}},
                     awaitable(own("ModelClient"))),
              method("is_loaded", {{"model_id", str()}}, awaitable(boolean())),
              method("status", {{"model_id", optional(str())}}, result),
              method("stream_complete", {{"request", request}},
                     Type{"typing.AsyncIterator[builtins.dict[builtins.str, typing.Any]]", {"typing", "builtins"}}),
              method("fetch_blob", {{"request", request}}, Type{"typing.AsyncIterator[builtins.bytes]", {"typing", "builtins"}}),
              method("upload_blob", {{"chunks", object()}, {"blob_id", str()}, {"mime", str()}}, result)};
    for (const UnaryMethod& m : unary_methods()) s.stub.push_back(method(m.name, {{"request", request}}, result));
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot model_client_type(&client_spec);

void register_model_client_error_conversion() {
  register_error_converter([](const std::exception& error) {
    if (dynamic_cast<const ModelStreamExhausted*>(&error) != nullptr) {
      PyErr_SetString(PyExc_StopAsyncIteration, "stream exhausted");
      return true;
    }
    if (dynamic_cast<const modelclient::ClientError*>(&error) == nullptr &&
        dynamic_cast<const controlplane::RunControlError*>(&error) == nullptr) {
      return false;
    }
    set_error_text(control_plane_exception.get(), error_message(error));
    return true;
  });
}

void add_model_client_entries(PyObject* module) {
  // The two stream classes reach Python only as what `stream_complete` and `fetch_blob` return.
  module_add_class(module, model_client_type);
}
void add_control_plane_error(PyObject* module) {
  module_add_exception(module, "ControlPlaneError", control_plane_exception);
}

}  // namespace ploven::py
