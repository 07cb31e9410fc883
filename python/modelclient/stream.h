#pragma once
// The model client's server streams (`StreamCompleteStream`, `FetchBlobStream`). Interpreter lock held.

#include <memory>
#include <string>

#include "modelclient/client.h"
#include "platform/core/error.h"
#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot stream_complete_stream_type;
extern TypeSlot fetch_blob_stream_type;

/// The end of a stream, on its way to Python as StopAsyncIteration "stream exhausted".
class ModelStreamExhausted final : public Error {
 public:
  ModelStreamExhausted() : Error("stream exhausted") {}
};

/// A new, unopened stream of `type` that sends `payload` (a `CompleteRequest` for a completion stream, a
/// `FetchBlobRequest` otherwise) when it is first advanced.
Ref new_model_stream(PyTypeObject* type, std::shared_ptr<modelclient::ModelServerClient> client, std::string payload,
                     bool completion);

}  // namespace ploven::py
