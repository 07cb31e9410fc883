#pragma once
// Argument conversion with the wording of the workflow context's methods: a failed check raises
// TypeError "argument '<name>': <detail>", where a wrong type reads "'<type>' object is not an instance
// of '<class>'" ("'None' is not an instance of '<class>'" for None). Only TypeErrors get the prefix;
// any other conversion error passes unchanged. Interpreter lock held; failures throw PythonError.

#include <cstdint>
#include <string>
#include <vector>

#include "python/bind/fastcall_args.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// A path argument: a str, or an object whose `__fspath__` gives a str, encoded with the file-system
/// encoding. Anything else raises the binding layer's wrong-type error naming the argument.
std::string extract_fs_path(PyObject* value, ArgName where);
/// A file-system path given as str, bytes or any object with the path protocol (`os.fspath` of either
/// kind): a str is encoded with the file-system encoding, bytes are taken as they are. Anything else
/// raises TypeError naming the argument.
std::string extract_path_like(PyObject* value, ArgName where);

/// `bind<N>` with a shortcut for the usual call of a hot method: positional arguments only, every required
/// parameter given. Anything else goes through `bind`, which words the errors.
template <size_t N>
Bound<N> bind_quick(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (kwnames == nullptr && nargs >= 0 && static_cast<size_t>(nargs) <= N) {
    const auto params = signature.params();
    bool complete = true;
    for (size_t i = static_cast<size_t>(nargs); i < N; ++i) complete = complete && !params[i].required;
    if (complete) {
      Bound<N> bound;
      for (size_t i = 0; i < static_cast<size_t>(nargs); ++i) bound.values[i] = args[i];
      return bound;
    }
  }
  return bind<N>(signature, args, nargs, kwnames);
}

/// Raises the TypeError for `got` where an instance of `expected` was required.
[[noreturn]] void throw_not_instance(const char* param, const char* expected, PyObject* got);

/// The UTF-8 text of a `str` (or subclass) argument. An unencodable str (a lone surrogate) raises the
/// interpreter's encoding error unchanged.
std::string text_argument(PyObject* value, const char* param);

/// The text of a `str` argument that a reader parses (snapshot text, a UUID, a time stamp). A lone
/// surrogate is kept as the bytes "surrogatepass" gives it, which are not UTF-8, so that the reader
/// refuses the text with its own documented error rather than the interpreter's encoding error. A value
/// that is not a `str` raises the TypeError of `extract_string`.
std::string text_to_parse(PyObject* value, ArgName where);

/// A byte-string argument, copied: `bytes` or `bytearray` (or a subclass), or any other sequence of
/// integers 0 to 255; a `str` is refused. An integer outside 0..255 raises OverflowError "out of range
/// integral type conversion attempted" without the prefix.
std::vector<std::uint8_t> bytes_argument(PyObject* value, const char* param);

/// An unsigned integer argument, taken by the interpreter's integer protocol (`__index__`), whose
/// TypeError gets the prefix. Out of range: for 32 bits, OverflowError "out of range integral type
/// conversion attempted" for an integer within the signed 64-bit range, and the interpreter's own
/// OverflowError beyond it; for 64 bits, the interpreter's own OverflowError. Neither has the prefix.
std::uint32_t u32_argument(PyObject* value, const char* param);
std::uint64_t u64_argument(PyObject* value, const char* param);

/// Whether `value` is NumPy's boolean scalar, recognised by name so that NumPy need not be imported.
bool is_numpy_bool(PyObject* value);

/// A `bool` argument; numpy's boolean scalar counts through its truth value.
bool bool_argument(PyObject* value, const char* param);

/// A number argument converted to float (an int, a float, or any object with `__float__`).
double f64_argument(PyObject* value, const char* param);

}  // namespace ploven::py
