#pragma once
// The Python side of content: the `ContentKind` and `ContentHandle` classes, the `AsyncByteIter` bridge
// from an engine byte stream to `async for`, the conversion of a Python callback's result into an engine
// byte stream, the `ContentStore` class, and media sources as Python dicts. Interpreter lock held
// unless a function says otherwise.

#include <memory>

#include "llm/content/store.h"
#include "python/bind/loop.h"
#include "python/types/record.h"

namespace ploven::py {

extern TypeSlot content_kind_type;
extern TypeSlot content_handle_type;
extern TypeSlot content_store_type;
extern TypeSlot async_byte_iter_type;

/// The one object of a kind's variant (a new reference to it).
Ref content_kind_object(llm::ContentKind kind);

/// A `ContentKind` argument: an instance of the class, else TypeError naming the argument.
template <>
struct PyConv<llm::ContentKind> {
  static llm::ContentKind from_py(PyObject* value, ArgName where);
  static Ref to_py(llm::ContentKind kind) { return content_kind_object(kind); }
  static stub::Type stub_argument() { return stub::own("ContentKind"); }
  static stub::Type stub_value() { return stub::own("ContentKind"); }
};

template <>
struct PyConv<llm::ContentHandle> : InstanceConv<llm::ContentHandle, content_handle_type, "ContentHandle"> {};

/// The engine store a `ContentStore` object wraps (empty for the base of a subclass), or TypeError
/// naming the argument when `object` is no `ContentStore`.
std::shared_ptr<llm::content::ContentStore> content_store_backend(PyObject* object, ArgName where);

/// A new `AsyncByteIter` over `stream`: a drain task on the shared runtime pulls the stream into a
/// bounded channel from now on.
Ref async_byte_iter_from_stream(llm::content::ByteStream stream);

/// The value a Python `fetch_stream` callback returned, as an engine stream: a byte string becomes one
/// chunk; an async iterable is pumped on the loop of `locals` into a bounded channel. Throws the custom
/// store's provider error when the value is neither.
llm::content::ByteStream byte_stream_from_py(PyObject* value, Locals locals);

/// A media source as the dict {"type": ..., <the variant's keys>}; the "handle" dict carries only the
/// fields the handle has. Throws ValueError "path contains invalid UTF-8 characters" for a file path
/// that is not UTF-8.
Ref media_source_to_py(const llm::ImageSource& source);

/// Registers the content classes and functions.
void add_content_store_entries(PyObject* module);

}  // namespace ploven::py
