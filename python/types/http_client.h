#pragma once
// The Python view of the HTTP transport: the base class `HttpClient` for transports written in Python, the
// configuration `HttpClientConfig`, and `HttpClientHandle`, an opaque handle on an engine client that
// provider classes hand out. Interpreter lock held.

#include <memory>

#include "platform/http/http.h"
#include "python/types/record.h"

namespace ploven::py {

/// What an `HttpClientHandle` holds: the engine client itself (shared, never copied).
struct HttpClientHandleValue {
  std::shared_ptr<http::HttpClient> client;
};

extern TypeSlot http_client_type;
extern TypeSlot http_client_config_type;
extern TypeSlot http_client_handle_type;

template <>
struct PyConv<http::HttpClientConfig>
    : InstanceConv<http::HttpClientConfig, http_client_config_type, "HttpClientConfig"> {};

/// A new handle on `client` (a provider's `http_client()`: each call a new handle on the one client).
Ref wrap_http_client(std::shared_ptr<http::HttpClient> client);
/// The client behind a handle; TypeError naming `where` for anything else.
std::shared_ptr<http::HttpClient> http_client_of(PyObject* handle, ArgName where);

/// Adds HttpClient, HttpClientConfig and HttpClientHandle to the module.
void add_http_client_entries(PyObject* module);

}  // namespace ploven::py
