#pragma once
// Byte strings between Python and C++. The one rule for byte-string input from Python: `bytes` or
// `bytearray` (or a subclass) copied, or any other sequence whose items are integers 0 to 255, taken in
// order; a `str` is refused.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "python/bind/fastcall_args.h"

namespace ploven::py {

/// A copy of the `size` bytes at `data` (the storage of a `bytes` or `bytearray`).
std::vector<std::uint8_t> copy_bytes(const char* data, Py_ssize_t size);

/// Reads byte input. `subject` names the value in messages, e.g. "f() argument 'data'". Throws
/// PythonError: TypeError "<subject> must be bytes or a sequence of integers 0 to 255, not <type>" for a
/// str or a non-sequence, "<subject> must hold integers 0 to 255, not <type>" for an item that is not an
/// integer, OverflowError "<subject> must hold integers 0 to 255, not <value>" for an integer outside
/// 0..255 (and whatever a sequence's own `__len__` or `__getitem__` raises). Interpreter lock held.
std::vector<std::uint8_t> read_byte_input(PyObject* value, const std::string& subject);

/// `read_byte_input` for an argument, whose TypeErrors the binding layer words: "argument '<name>': "
/// then "Can't extract `str` to `Vec`" for a str, the wrong-type error naming `Sequence` for a
/// non-sequence and `int` for an item that is no integer. An item outside 0..255 raises the OverflowError
/// above, its subject "f() argument '<name>'".
std::vector<std::uint8_t> extract_byte_input(PyObject* value, ArgName where);

/// A new `bytes` object holding a copy of `bytes`. Interpreter lock held; throws PythonError.
Ref to_python_bytes(std::span<const std::uint8_t> bytes);

}  // namespace ploven::py
