// Test hooks of the content stores: put a streamed body or a provider file (bodies no Python caller
// makes, but engine callers do) into any store, and a media source as the dict `media_source_to_py` makes.

#include "python/bind/asyncio.h"
#include "python/byte_input.h"
#include "python/content/content.h"
#include "python/method_forms.h"
#include "python/testing/hooks.h"
#include "python/types/classes.h"

namespace ploven::py {

namespace {

using llm::content::ByteStream;
using llm::content::ContentBody;
using llm::content::StreamItem;

/// The given chunks, then the end, or an error item after them when `error` is given.
class ListSource final : public ByteStream::Source {
 public:
  explicit ListSource(std::vector<StreamItem> items) : items_(std::move(items)) {}
  rt::Task<std::optional<StreamItem>> next() override {
    if (next_ == items_.size()) co_return std::nullopt;
    co_return items_[next_++];
  }

 private:
  std::vector<StreamItem> items_;
  std::size_t next_ = 0;
};

Ref handle_to_py(llm::ContentHandle handle) { return PyConv<llm::ContentHandle>::to_py(handle); }

// content_put_stream(store, chunks, size_hint=None, error=None): awaitable of the handle.
constexpr Param kStreamParams[] = {{"store"}, {"chunks"}, {"size_hint", false}, {"error", false}};
constexpr Signature kStream("content_put_stream", kStreamParams);

Ref content_put_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<4>(kStream, args, nargs, kwnames);
  auto store = content_store_backend(bound[0], {"content_put_stream", "store"});
  std::vector<StreamItem> items;
  for (const Ref& chunk : extract_sequence(bound[1], {"content_put_stream", "chunks"})) {
    items.emplace_back(llm::content::Chunk(read_byte_input(chunk.get(), "chunk")));
  }
  if (bound[3] != nullptr && bound[3] != Py_None) {
    items.emplace_back(ServiceError::request(extract_string(bound[3], {"content_put_stream", "error"})));
  }
  ContentBody body{ContentBody::Stream{ByteStream(std::make_unique<ListSource>(std::move(items))),
                                       PyConv<std::optional<std::uint64_t>>::from_py(bound[2], {"content_put_stream", "size_hint"})}};
  rt::Task<llm::ContentHandle> operation = store->put(std::move(body), {});
  return into_future(holding(std::move(store), std::move(operation)), &handle_to_py);
}

// content_put_provider_file(store, provider, id): awaitable of the handle.
constexpr Param kFileParams[] = {{"store"}, {"provider"}, {"id"}};
constexpr Signature kFile("content_put_provider_file", kFileParams);

Ref content_put_provider_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<3>(kFile, args, nargs, kwnames);
  auto store = content_store_backend(bound[0], {"content_put_provider_file", "store"});
  const std::string provider_name = extract_string(bound[1], {"content_put_provider_file", "provider"});
  const std::optional<llm::ProviderId> provider = llm::provider_id_from_name(provider_name);
  if (!provider) {
    raise(PyExc_ValueError, "unknown provider " + provider_name);
    throw_python_error();
  }
  ContentBody body{ContentBody::ProviderFile{*provider, extract_string(bound[2], {"content_put_provider_file", "id"})}};
  rt::Task<llm::ContentHandle> operation = store->put(std::move(body), {});
  return into_future(holding(std::move(store), std::move(operation)), &handle_to_py);
}

// media_source_dict(source): the ImageSource as `media_source_to_py` makes it.
constexpr Param kSourceParams[] = {{"source"}};
constexpr Signature kSource("media_source_dict", kSourceParams);

Ref media_source_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(kSource, args, nargs, kwnames);
  return media_source_to_py(PyConv<llm::ImageSource>::from_py(bound[0], {"media_source_dict", "source"}));
}

}  // namespace

std::vector<PyMethodDef> content_testing_functions() {
  return {method<content_put_stream>("content_put_stream", "content_put_stream(store, chunks, size_hint=None, error=None)"),
          method<content_put_provider_file>("content_put_provider_file", "content_put_provider_file(store, provider, id)"),
          method<media_source_dict>("media_source_dict", "media_source_dict(source)")};
}

}  // namespace ploven::py
