#pragma once
// Argument parsing for fast-call functions and methods, with the interpreter's own wording for
// missing, duplicate and unexpected arguments, and typed extraction of the values.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python/bind/error.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// One parameter of a signature.
struct Param {
  const char* name;
  bool required = true;
  bool keyword_only = false;
};

/// A parameter list, as in "run_agent(model, messages, *, tools, max_iterations=10)". Immutable;
/// usually a static constant. `function` is the name used in messages, e.g. "Workflow.run".
class Signature {
 public:
  constexpr Signature(const char* function, std::span<const Param> params, bool var_keywords = false)
      : function_(function), params_(params), var_keywords_(var_keywords) {
    for (const Param& p : params_) {
      if (!p.keyword_only) ++positional_;
    }
  }

  /// Binds fast-call arguments to the parameters: `out[i]` is the borrowed value of parameter i,
  /// or nullptr when it was not given. With `var_keywords`, unknown keywords go into
  /// `*extra_keywords` (a new dict, or left empty when there are none). Raises TypeError as the
  /// interpreter words it and returns false on a mismatch.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out,
            Ref* extra_keywords = nullptr) const;

  /// `bind` for the tuple-and-dict calling form (constructors); either may be null.
  bool bind_tuple(PyObject* args, PyObject* kwargs, std::span<PyObject*> out, Ref* extra_keywords = nullptr) const;

  const char* function() const { return function_; }
  std::span<const Param> params() const { return params_; }

 private:
  bool too_many_positional(Py_ssize_t given, Py_ssize_t keyword_only_given) const;
  bool missing(std::span<PyObject*> out, bool keyword_only) const;

  const char* function_;
  std::span<const Param> params_;
  bool var_keywords_;
  size_t positional_ = 0;
};

/// The arguments of one fast call, bound to a signature of N parameters.
template <size_t N>
struct Bound {
  std::array<PyObject*, N> values{};
  Ref extra_keywords;
  PyObject* operator[](size_t i) const { return values[i]; }
};

/// Binds or throws the pending TypeError as a `PythonError`.
template <size_t N>
Bound<N> bind(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<N> bound;
  if (!signature.bind(args, nargs, kwnames, bound.values, &bound.extra_keywords)) throw_python_error();
  return bound;
}

/// `bind_tuple` or throw.
template <size_t N>
Bound<N> bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs) {
  Bound<N> bound;
  if (!signature.bind_tuple(args, kwargs, bound.values, &bound.extra_keywords)) throw_python_error();
  return bound;
}

/// Where a value came from, for error messages. A TypeError names the argument alone, "argument 'x':
/// <detail>", whoever raises it; the function (nullptr for none) is named only in an OverflowError,
/// "f() argument 'x' is out of range for ...".
struct ArgName {
  const char* function;
  const char* name;
};

/// Raises TypeError "argument 'x': '<type>' object is not an instance of '<expected>'" ("'None' is not an
/// instance of '<expected>'" for None), thrown as PythonError.
[[noreturn]] void throw_wrong_type(ArgName where, const char* expected, PyObject* got);

/// The argument error every conversion ends in: raises TypeError "argument '<name>': <detail>".
[[noreturn]] void throw_argument_type_error(const char* name, std::string_view detail);

/// Raises the pending exception of a failed conversion of argument `name`: a TypeError is raised again
/// as "argument '<name>': <its message>", keeping its cause; any other error (an OverflowError, an
/// encoding error) passes unchanged.
[[noreturn]] void throw_argument_error(const char* name);

/// Typed extraction; each throws `PythonError` with a TypeError (OverflowError for an integer out of
/// range) that names the argument.
bool extract_bool(PyObject* value, ArgName where);
std::int64_t extract_i64(PyObject* value, ArgName where);
std::uint64_t extract_u64(PyObject* value, ArgName where);
std::uint32_t extract_u32(PyObject* value, ArgName where);
double extract_f64(PyObject* value, ArgName where);
std::string extract_string(PyObject* value, ArgName where);
/// The UTF-8 text of a str, valid while the object lives.
std::string_view extract_string_view(PyObject* value, ArgName where);

/// The items of a sequence argument (list, tuple, or any object that passes the interpreter's
/// sequence check), in order. A str is refused with TypeError "argument 'x': Can't extract `str`
/// to `Vec`", any other non-sequence with the wrong-type error; failures of the sequence's own
/// protocol propagate.
std::vector<Ref> extract_sequence(PyObject* value, ArgName where);
/// `extract_sequence` whose items must all be str.
std::vector<std::string> extract_string_list(PyObject* value, ArgName where);

/// None or absent (nullptr) gives nullopt; otherwise `extract`.
template <class Extract>
auto extract_optional(PyObject* value, Extract extract) -> std::optional<decltype(extract(value))> {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return extract(value);
}

/// New Python values from C++ ones; each throws `PythonError` when the interpreter fails.
Ref to_python(std::string_view text);
Ref to_python(std::int64_t number);
Ref to_python(std::uint64_t number);
Ref to_python(double number);
Ref to_python_bool(bool flag);
/// A new list of str.
Ref to_python_list(const std::vector<std::string>& texts);
Ref none();

}  // namespace ploven::py
