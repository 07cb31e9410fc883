// The model client's server streams as Python asynchronous iterators: `StreamCompleteStream` (the chunks
// of a streamed completion) and `FetchBlobStream` (the pieces of a stored blob). A stream opens its call
// on the first `__anext__` and reads one message per advance; an item that does not decode, or the
// server's error record, fails that advance only; the end (or a failed call) is StopAsyncIteration
// "stream exhausted" from then on.

#include "modelclient/client.h"
#include "python/bind/asyncio.h"
#include "python/bind/error.h"
#include "python/modelclient/client.h"
#include "python/modelclient/reply.h"
#include "python/modelclient/stream.h"

namespace ploven::py {
namespace {

namespace ms = modelserver;
using modelclient::ClientError;

/// Reads the success record of one stream item; nullopt for an item the iterator skips.
using ItemReader = std::optional<ms::ReplyValue> (*)(net::CompactReader& in);

struct StreamSlot {
  std::shared_ptr<modelclient::ModelServerClient> client;  // until the call is opened
  std::string payload;
  std::unique_ptr<net::ServerStream> stream;
  bool exhausted = false;
};

// One stream object's state; advances take its lock one at a time, in arrival order.
struct ModelStream {
  ModelStream(const char* method, ItemReader reader, StreamSlot unopened)
      : grpc_method(method), read_item(reader), slot(std::move(unopened)) {}
  const char* grpc_method;
  ItemReader read_item;
  rt::Mutex<StreamSlot> slot;
};

rt::Task<ms::ReplyValue> advance(std::shared_ptr<ModelStream> state) {
  auto guard = co_await state->slot.lock();
  StreamSlot& slot = *guard;
  if (slot.exhausted) throw ModelStreamExhausted();
  if (!slot.stream) {
    auto client = std::move(slot.client);
    slot.exhausted = true;  // until the call is open: a failed opening ends the stream
    slot.stream = co_await client->open_stream(state->grpc_method, std::move(slot.payload));
    slot.exhausted = false;
  }
  while (true) {
    net::StreamItem item = co_await slot.stream->next();
    if (auto* status = std::get_if<net::GrpcStatus>(&item)) {
      slot.exhausted = true;
      slot.stream.reset();
      if (status->ok()) throw ModelStreamExhausted();
      throw ClientError::transport(net::status_text(*status));
    }
    const std::string& payload = std::get<std::string>(item);
    net::CompactReader in(payload);
    modelclient::read_outcome(in);
    std::optional<ms::ReplyValue> value;
    try {
      value = state->read_item(in);
    } catch (const net::CompactError& error) {
      throw ClientError::encoding(error.kind());
    }
    if (value) co_return std::move(*value);
  }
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

// Start and End frames carry no bytes of the blob: only Data frames reach Python.
std::optional<ms::ReplyValue> read_blob_frame(net::CompactReader& in) {
  switch (in.variant(3)) {
    case 0:
      in.u32();
      in.string();
      if (in.presence()) in.u64();
      if (in.presence()) in.string();
      return std::nullopt;
    case 1:
      in.u32();
      return ms::ReplyValue{ms::RawBytes{in.bytes()}};
    default:
      in.u32();
      return std::nullopt;
  }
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
  auto state = std::make_shared<ModelStream>(completion ? "StreamComplete" : "FetchBlob",
                                             completion ? &read_completion_chunk : &read_blob_frame,
                                             StreamSlot{std::move(client), std::move(payload), nullptr, false});
  return wrap(type, std::move(state));
}

}  // namespace ploven::py
