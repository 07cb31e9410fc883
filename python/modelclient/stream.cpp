// The model client's server streams as Python asynchronous iterators: `StreamCompleteStream` (the chunks
// of a streamed completion) and `FetchBlobStream` (the pieces of a stored blob). The first `__anext__`
// starts a producer task that opens the call, decodes each message and queues it (at most 32 ahead of
// Python); every `__anext__` reads that queue, never the gRPC stream, so cancelling one (a timeout around
// it) loses nothing and leaves no read of the call half done. An item that does not decode, or the
// server's error record, fails that advance only; once the producer has ended and its queue is empty,
// every advance is StopAsyncIteration "stream exhausted".

#include "modelclient/client.h"
#include "platform/runtime/bounded.h"
#include "python/bind/asyncio.h"
#include "python/bind/error.h"
#include "python/modelclient/client.h"
#include "python/modelclient/reply.h"
#include "python/modelclient/stream.h"

namespace ploven::py {
namespace {

namespace ms = modelserver;
using modelclient::ClientError;

/// One queued item: a decoded value for Python, or a failure raised by the advance that takes it.
using StreamItem = std::variant<ms::ReplyValue, ClientError>;
using ItemQueue = rt::bounded::Queue<StreamItem>;
constexpr std::size_t kQueuedItems = 32;

/// What the first advance hands to the producer.
struct StreamStart {
  std::shared_ptr<modelclient::ModelServerClient> client;
  std::string payload;
};

// One stream object's state, shared with its advances: the start (until the first advance takes it) and
// the queue's receiving end (from then on). Advances take the receiver's lock one at a time, in arrival
// order.
struct ModelStream {
  ModelStream(const char* method, bool blob, StreamStart unopened)
      : grpc_method(method), blob_frames(blob), start(std::in_place, std::move(unopened)) {}
  const char* grpc_method;
  bool blob_frames;
  rt::Mutex<std::optional<StreamStart>> start;
  rt::Mutex<std::optional<ItemQueue::Receiver>> receiver;
};

std::optional<ms::ReplyValue> read_completion_chunk(net::CompactReader& in);

// The frames of a blob in their order: Start (which may announce the size), Data, End. Data before Start
// or after End, or bytes that differ from the announced size, are a broken blob: a truncated or padded
// blob must not pass for a whole one.
class BlobFraming {
 public:
  /// The value of one frame for Python (nullopt for Start and End); throws ClientError for a frame that
  /// breaks the blob's order or size. Throws net::CompactError for a frame that does not decode.
  std::optional<ms::ReplyValue> read(net::CompactReader& in) {
    switch (in.variant(3)) {
      case 0: {
        in.u32();
        in.string();
        std::optional<std::uint64_t> size;
        if (in.presence()) size = in.u64();
        if (in.presence()) in.string();
        started_ = true;
        announced_ = size;
        return std::nullopt;
      }
      case 1: {
        in.u32();
        std::string data = in.bytes();
        if (!started_) throw broken("Data frame before Start");
        if (ended_) throw broken("Data frame after End");
        received_ += data.size();
        if (announced_ && received_ > *announced_) throw size_mismatch();
        return ms::ReplyValue{ms::RawBytes{std::move(data)}};
      }
      default:
        in.u32();
        ended_ = true;
        if (announced_ && received_ != *announced_) throw size_mismatch();
        return std::nullopt;
    }
  }

  /// At the server's clean end of the stream: a blob whose announced bytes did not all come is broken.
  void at_end() const {
    if (announced_ && !ended_ && received_ != *announced_) throw size_mismatch();
  }

 private:
  static ClientError broken(const std::string& what) { return ClientError::transport("blob stream broken: " + what); }
  ClientError size_mismatch() const {
    return broken(std::to_string(received_) + " bytes received, " + std::to_string(*announced_) + " announced");
  }

  bool started_ = false;
  bool ended_ = false;
  std::optional<std::uint64_t> announced_;
  std::uint64_t received_ = 0;
};

// Opens the call and queues its items until the server ends it, the blob breaks, or nobody reads the queue
// any more (dropping the stream then cancels the call). Owns the client reference for as long as it runs.
rt::Task<void> produce(const char* method, bool blob, StreamStart start, ItemQueue::Sender out) {
  std::unique_ptr<net::ServerStream> stream;
  std::optional<ClientError> failed;
  try {
    stream = co_await start.client->open_stream(method, std::move(start.payload));
  } catch (const ClientError& error) {
    failed = error;
  }
  if (failed) {
    co_await out.send(StreamItem(std::move(*failed)));
    co_return;
  }
  BlobFraming framing;
  while (true) {
    net::StreamItem item = co_await stream->next();
    if (auto* status = std::get_if<net::GrpcStatus>(&item)) {
      if (!status->ok()) {
        failed = ClientError::transport(net::status_text(*status));
      } else if (blob) {
        try {
          framing.at_end();
        } catch (const ClientError& error) {
          failed = error;
        }
      }
      if (failed) co_await out.send(StreamItem(std::move(*failed)));
      co_return;
    }
    std::optional<StreamItem> next;
    bool broken = false;
    try {
      net::CompactReader in(std::get<std::string>(item));
      modelclient::read_outcome(in);
      std::optional<ms::ReplyValue> value;
      try {
        value = blob ? framing.read(in) : read_completion_chunk(in);
      } catch (const net::CompactError& error) {
        throw ClientError::encoding(error.kind());
      }
      if (value) next.emplace(std::move(*value));
    } catch (const ClientError& error) {
      // A blob out of order or of the wrong size ends the stream; other failures pass for that item only.
      broken = blob && error.kind() == modelclient::ClientErrorKind::Transport;
      next.emplace(error);
    }
    if (next && !co_await out.send(std::move(*next))) co_return;
    if (broken) co_return;
  }
}

rt::Task<ms::ReplyValue> advance(std::shared_ptr<ModelStream> state) {
  auto guard = co_await state->receiver.lock();
  if (!*guard) {
    std::optional<StreamStart> start;
    {
      auto start_guard = co_await state->start.lock();
      start = std::exchange(*start_guard, std::nullopt);
    }
    if (!start) throw ModelStreamExhausted();
    auto [tx, rx] = ItemQueue::channel(kQueuedItems);
    rt::spawn(produce(state->grpc_method, state->blob_frames, std::move(*start), std::move(tx)));
    guard->emplace(std::move(rx));
  }
  std::optional<StreamItem> item = co_await (*guard)->recv();
  if (!item) throw ModelStreamExhausted();
  if (auto* failure = std::get_if<ClientError>(&*item)) throw *failure;
  co_return std::move(std::get<ms::ReplyValue>(*item));
}

std::optional<ms::ReplyValue> read_completion_chunk(net::CompactReader& in) {
  ms::ReplyDict chunk;
  if (in.variant(2) == 0) {
    chunk.emplace_back("kind", ms::ReplyValue{std::string("delta")});
    chunk.emplace_back("envelope_version", ms::u32()(in));
    chunk.emplace_back("text", ms::string()(in));
  } else {
    chunk.emplace_back("kind", ms::ReplyValue{std::string("done")});
    chunk.emplace_back("envelope_version", ms::u32()(in));
    chunk.emplace_back("prompt_tokens", ms::optional(ms::u32())(in));
    chunk.emplace_back("completion_tokens", ms::optional(ms::u32())(in));
    chunk.emplace_back("finish_reason", ms::optional(ms::string())(in));
  }
  return ms::ReplyValue{std::move(chunk)};
}

using StreamInstance = Instance<ModelStream>;

Ref anext(PyObject* self) {
  auto state = reinterpret_cast<StreamInstance*>(self)->value;
  return into_future(advance(std::move(state)), [](ms::ReplyValue value) { return ms::to_python(value); });
}
Ref aiter(PyObject* self) { return Ref::borrow(self); }

template <const char* Name>
Ref stream_repr(PyObject*) {
  return to_python(std::string(Name) + "(...)");
}

constexpr char kCompletionName[] = "StreamCompleteStream";
constexpr char kBlobName[] = "FetchBlobStream";

template <const char* Name>
ClassSpec stream_spec(const char* doc, stub::Type item) {
  ClassSpec s = instance_spec<ModelStream>(Name == kCompletionName ? "ploven.StreamCompleteStream" : "ploven.FetchBlobStream", doc);
  s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
  s.slots.push_back({Py_am_aiter, reinterpret_cast<void*>(&unary_entry<aiter>)});
  s.slots.push_back({Py_am_anext, reinterpret_cast<void*>(&unary_entry<anext>)});
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<stream_repr<Name>>)});
  using namespace stub;
  s.stub = {method("__aiter__", {}, own(Name)), method("__anext__", {}, awaitable(std::move(item))),
            method("__repr__", {}, str())};
  return s;
}

const ClassSpec& completion_stream_spec() {
  static const ClassSpec spec = stream_spec<kCompletionName>(
      "Asynchronous iterator over the chunks of a streamed completion: dicts of kind \"delta\" (the next\n"
      "text) and \"done\" (token counts and finish reason). The call opens on the first ``__anext__``.",
      stub::dict(stub::str(), stub::any()));
  return spec;
}

const ClassSpec& blob_stream_spec() {
  static const ClassSpec spec = stream_spec<kBlobName>(
      "Asynchronous iterator over the pieces of a stored blob, as ``bytes``. The call opens on the first\n"
      "``__anext__``.",
      stub::bytes());
  return spec;
}

}  // namespace

TypeSlot stream_complete_stream_type(&completion_stream_spec);
TypeSlot fetch_blob_stream_type(&blob_stream_spec);

Ref new_model_stream(PyTypeObject* type, std::shared_ptr<modelclient::ModelServerClient> client,
                     std::string payload, bool completion) {
  auto state = std::make_shared<ModelStream>(completion ? "StreamComplete" : "FetchBlob", !completion,
                                             StreamStart{std::move(client), std::move(payload)});
  return wrap(type, std::move(state));
}

}  // namespace ploven::py
