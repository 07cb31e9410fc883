#pragma once
// The Python retry stack (`RetryStack`: one optional policy per scope, resolved for one call) and the
// `RetryHttpClient` handle, and `RetryEmbeddingModel`. Interpreter lock held.

#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot retry_stack_type;
extern TypeSlot retry_http_client_type;
extern TypeSlot retry_embedding_model_type;

}  // namespace ploven::py
