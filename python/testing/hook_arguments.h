#pragma once
// The arguments of one test hook, bound to its signature. Each reader takes a parameter by its index
// and names the hook and the parameter in the TypeError of a wrong value, so that a hook's body reads
// its arguments without repeating its own name.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/bind/fastcall_args.h"

namespace ploven::py {

template <size_t N>
class HookArguments {
 public:
  HookArguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
      : signature_(signature), bound_(bind<N>(signature, args, nargs, kwnames)) {}

  /// The value of parameter `i` (borrowed), or nullptr when it was not given.
  PyObject* operator[](size_t i) const { return bound_[i]; }
  /// Whether parameter `i` was given.
  bool given(size_t i) const { return bound_[i] != nullptr; }
  /// Where parameter `i` came from, for a TypeError: "hook() argument 'name'".
  ArgName where(size_t i) const { return {signature_.function(), signature_.params()[i].name}; }

  std::string string(size_t i) const { return extract_string(bound_[i], where(i)); }
  /// The text of parameter `i`; nothing when it was not given or is None.
  std::optional<std::string> optional_string(size_t i) const {
    if (!given(i) || bound_[i] == Py_None) return std::nullopt;
    return string(i);
  }
  std::vector<std::string> strings(size_t i) const { return extract_string_list(bound_[i], where(i)); }
  std::uint32_t u32(size_t i) const { return extract_u32(bound_[i], where(i)); }
  /// Parameter `i` as an unsigned 32-bit number; `absent` when it was not given (None is a wrong type).
  std::uint32_t u32(size_t i, std::uint32_t absent) const { return given(i) ? u32(i) : absent; }

 private:
  const Signature& signature_;
  Bound<N> bound_;
};

}  // namespace ploven::py
