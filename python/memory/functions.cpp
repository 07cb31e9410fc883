// The five similarity functions over stored hashes.
#include "memory/error.h"
#include "memory/hash.h"
#include "python/memory/memory.h"
#include "python/registry.h"
#include "platform/codec/text.h"

namespace ploven::py {
namespace {

// The text as a string literal is written for debugging: in double quotes, with escapes.
std::string quoted(std::string_view text) {
  // Only ASCII control bytes, the double quote and the backslash are rewritten. Bytes from 0x80 up
  // are copied unchanged, so a multi-byte UTF-8 character comes out whole even though the loop
  // walks byte by byte.
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The unsigned cast matters where char is signed: the byte 0xC3 would otherwise be negative,
    // pass the c < 0x20 test below and be escaped as a control character.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
          out += buffer;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// Turns a Python string into a 128-bit hash. A wrong type fails in extract_string_view, while a
// string that does not parse gives a ValueError showing the rejected text in escaped form, so
// stray control characters are visible.
memory::u128 parse_hex_argument(PyObject* value, ArgName where) {
  const std::string_view text = extract_string_view(value, where);
  std::optional<memory::u128> parsed = memory::parse_simhash_hex(text);
  if (!parsed) {
    raise(PyExc_ValueError, "invalid 128-bit hex SimHash: " + quoted(codec::caller_text(text)));
    throw_python_error();
  }
  return *parsed;
}

// Builds the Python int from two 64-bit halves as (high << 64) | low. For 2^64 + 5 the halves are
// 1 and 5; the narrowing cast for the low half simply drops the upper bits.
Ref u128_to_python(memory::u128 value) {
  Ref high = to_python(static_cast<std::uint64_t>(value >> 64));
  Ref low = to_python(static_cast<std::uint64_t>(value));
  Ref shift = to_python(std::uint64_t{64});
  Ref shifted = checked(PyNumber_Lshift(high.get(), shift.get()));
  Ref out = checked(PyNumber_Or(shifted.get(), low.get()));
  return out;
}

// An int of 0 to 2^128 - 1: TypeError for anything else than an int, OverflowError out of range.
memory::u128 u128_argument(PyObject* value, ArgName where) {
  // PyLong_Check also accepts subclasses of int, so True passes and is read as 1.
  if (!PyLong_Check(value)) throw_wrong_type(where, "int", value);
  unsigned char bytes[16];
  // The unsigned conversion into 16 bytes fails with a Python exception already set when the int
  // is negative or needs more than 128 bits, so that exception is passed on as it is.
  if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(value), bytes, 16, /*little_endian=*/0, /*is_signed=*/0) != 0) {
    throw_python_error();
  }
  memory::u128 out = 0;
  // The bytes are big-endian, so each round moves the value up by one byte and adds the next: a
  // final 0x01, 0x02 gives 0x0102, which is 258.
  for (unsigned char b : bytes) out = out << 8 | b;
  return out;
}

Ref text_similarity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"a"}, {"b"}};
  static constexpr Signature signature("compute_text_simhash_similarity", params);
  const Bound<2> bound = bind<2>(signature, args, nargs, kwnames);
  const std::uint64_t a = extract_u64(bound[0], {signature.function(), "a"});
  const std::uint64_t b = extract_u64(bound[1], {signature.function(), "b"});
  return to_python(memory::text_simhash_similarity(a, b));
}

Ref embedding_similarity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"a"}, {"b"}};
  static constexpr Signature signature("compute_embedding_simhash_similarity", params);
  const Bound<2> bound = bind<2>(signature, args, nargs, kwnames);
  // Both arguments are checked to be strings before either is parsed. With malformed hex in a and
  // an int in b, the caller therefore gets the type error for b, not the ValueError for a.
  extract_string_view(bound[0], {signature.function(), "a"});
  extract_string_view(bound[1], {signature.function(), "b"});
  const memory::u128 a = parse_hex_argument(bound[0], {signature.function(), "a"});
  const memory::u128 b = parse_hex_argument(bound[1], {signature.function(), "b"});
  return to_python(memory::embedding_simhash_similarity(a, b));
}

Ref elid_similarity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"a"}, {"b"}};
  static constexpr Signature signature("compute_elid_similarity", params);
  const Bound<2> bound = bind<2>(signature, args, nargs, kwnames);
  const std::string_view a = extract_string_view(bound[0], {signature.function(), "a"});
  const std::string_view b = extract_string_view(bound[1], {signature.function(), "b"});
  return to_python(memory::elid_similarity(a, b));  // MemoryError becomes the module's exception
}

Ref from_hex(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"hex_str"}};
  static constexpr Signature signature("simhash_from_hex", params);
  const Bound<1> bound = bind<1>(signature, args, nargs, kwnames);
  // The hex is parsed to a native 128-bit value first, so malformed text is rejected before a
  // Python int is built.
  return u128_to_python(parse_hex_argument(bound[0], {signature.function(), "hex_str"}));
}

Ref to_hex(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"value"}};
  static constexpr Signature signature("simhash_to_hex", params);
  const Bound<1> bound = bind<1>(signature, args, nargs, kwnames);
  // Going through u128_argument means the formatter receives only values of 0 to 2^128 - 1.
  return to_python(memory::simhash_to_hex_text(u128_argument(bound[0], {signature.function(), "value"})));
}

}  // namespace

void add_memory_functions(PyObject* module) {
  using namespace stub;
  // These definitions are static because CPython function objects keep a pointer to their
  // PyMethodDef instead of copying it; a local one would dangle once this function returned.
  static PyMethodDef text_def = method<text_similarity>(
      "compute_text_simhash_similarity",
      "compute_text_simhash_similarity(a, b)\n--\n\nCompute similarity between two 64-bit text `SimHashes`.\n\n"
      "1.0 for identical hashes, 0.0 when every bit differs.");
  static PyMethodDef embedding_def = method<embedding_similarity>(
      "compute_embedding_simhash_similarity",
      "compute_embedding_simhash_similarity(a, b)\n--\n\n"
      "Compute similarity between two 128-bit embedding `SimHashes`.\n\n"
      "Both are hexadecimal texts, as in ``StoredEntry.simhash_hex``.");
  static PyMethodDef elid_def = method<elid_similarity>(
      "compute_elid_similarity",
      "compute_elid_similarity(a, b)\n--\n\nCompute similarity between two ELID strings.");
  static PyMethodDef from_hex_def = method<from_hex>(
      "simhash_from_hex",
      "simhash_from_hex(hex_str)\n--\n\nParse a hex-encoded 128-bit `SimHash` back into an integer.");
  static PyMethodDef to_hex_def = method<to_hex>(
      "simhash_to_hex",
      "simhash_to_hex(value)\n--\n\nEncode a 128-bit `SimHash` integer as a zero-padded 32-char hex string.");
  // The stub parameter names repeat those in each function's Param array and in the signature line
  // of its docstring, so a renamed parameter has to change in all three places.
  module_add_function(module, text_def, {function({{"a", integer()}, {"b", integer()}}, floating())});
  module_add_function(module, embedding_def, {function({{"a", str()}, {"b", str()}}, floating())});
  module_add_function(module, elid_def, {function({{"a", str()}, {"b", str()}}, floating())});
  module_add_function(module, from_hex_def, {function({{"hex_str", str()}}, integer())});
  module_add_function(module, to_hex_def, {function({{"value", integer()}}, str())});
}

}  // namespace ploven::py
