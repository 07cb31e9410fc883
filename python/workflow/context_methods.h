#pragma once
// The value methods that `Context` and `StateNamespace` share (`set`, `get`, `set_bytes`, `get_bytes`
// and their awaitable twins), as method bodies over the common instance layout. Each class instantiates
// them with its own signatures, so argument errors name its own methods.

#include <optional>
#include <string>
#include <vector>

#include "python/argument_checks.h"
#include "python/bind/fastcall_args.h"
#include "python/method_forms.h"
#include "python/workflow/context.h"
#include "python/workflow/context_state.h"

namespace ploven::py {

namespace value_methods {

Ref bytes_result(std::optional<std::vector<std::uint8_t>> found, const std::optional<std::vector<std::uint8_t>>& fallback);

}  // namespace value_methods

inline constexpr Param kKeyValueParams[] = {{"key"}, {"value"}};
inline constexpr Param kKeyDefaultParams[] = {{"key"}, {"default", false}};
inline constexpr Param kKeyDataParams[] = {{"key"}, {"data"}};
inline constexpr Param kKeyParams[] = {{"key"}};

/// The text signatures of the value methods' parameters.
inline constexpr const char* kKeyValueText = "key, value";
inline constexpr const char* kKeyDefaultText = "key, default=None";
inline constexpr const char* kKeyDataText = "key, data";

/// The stub records of the four value methods and their twins.
inline stub::Records value_method_records() {
  using namespace stub;
  return {method_pair("set", {{"key", str()}, {"value", object()}}, none_type()),
          method_pair("get", {{"key", str()}, {"default", object()}}, any()),
          method_pair("set_bytes", {{"key", str()}, {"data", bytes()}}, none_type()),
          method_pair("get_bytes", {{"key", str()}, {"default", optional(bytes())}}, optional(bytes()))};
}

/// set(key, value): `value` becomes the only stored form of `key`.
template <Form F, const PairSignature& P>
Ref value_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_quick<2>(P.template of<F>(), args, nargs, kwnames);
  std::string key = text_argument(bound[0], "key");
  const engine::Context& context = context_handle(self);
  return run_now_in_form<F>([&] { return store_state_value_here(context, key, bound[1]); }, [] { return none(); });
}

/// get(key, default=None): the stored object, or the default when it is None.
template <Form F, const PairSignature& P>
Ref value_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_quick<2>(P.template of<F>(), args, nargs, kwnames);
  std::string key = text_argument(bound[0], "key");
  const engine::Context& context = context_handle(self);
  return run_now_in_form<F>(
      [&] { return load_state_value_here(context, key); },
      [fallback = Ref::borrow(bound[1])](Ref loaded) { return or_default(std::move(loaded), fallback.get()); });
}

/// set_bytes(key, data): raw bytes become the only stored form of `key`.
template <Form F, const PairSignature& P>
Ref value_set_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_quick<2>(P.template of<F>(), args, nargs, kwnames);
  std::string key = text_argument(bound[0], "key");
  std::vector<std::uint8_t> data = bytes_argument(bound[1], "data");
  const engine::Context& context = context_handle(self);
  return run_now_in_form<F>([&] { return store_bytes_here(context, key, std::move(data)); }, [] { return none(); });
}

/// get_bytes(key, default=None): the stored bytes when the key holds bytes, else the default.
template <Form F, const PairSignature& P>
Ref value_get_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_quick<2>(P.template of<F>(), args, nargs, kwnames);
  std::string key = text_argument(bound[0], "key");
  std::optional<std::vector<std::uint8_t>> fallback;
  if (bound[1] != nullptr && bound[1] != Py_None) fallback = bytes_argument(bound[1], "default");
  const engine::Context& context = context_handle(self);
  return run_now_in_form<F>([&] { return load_bytes_here(context, key); },
                            [fallback = std::move(fallback)](std::optional<std::vector<std::uint8_t>> found) {
                              return value_methods::bytes_result(std::move(found), fallback);
                            });
}

}  // namespace ploven::py
