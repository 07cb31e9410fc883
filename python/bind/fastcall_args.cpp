/*
 * Matches the arguments of a Python call to a declared parameter list and converts the bound
 * values to C++ types. `bind_tuple` flattens a tuple and dict into the fast-call layout and hands
 * over to `bind`, which fills one slot per parameter and then checks what is surplus or absent.
 * Binding reports a mismatch by returning false with the Python error pending, whereas extraction
 * throws it as a `PythonError`. The slots hold borrowed pointers, so the caller's arguments must
 * stay alive until extraction is done. The interpreter lock must be held.
 */
#include "python/bind/fastcall_args.h"

#include <cstring>
#include <limits>
#include <vector>

namespace ploven::py {
namespace {

std::string_view utf8(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  // A str with a lone surrogate has no UTF-8 form; the encoding error left pending is thrown as it
  // is.
  if (data == nullptr) throw_python_error();
  return {data, static_cast<size_t>(size)};
}

const char* plural(size_t n) { return n == 1 ? "" : "s"; }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's list of missing names.
std::string name_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // With three names, i = 1 adds ", " and i = 2, the last, adds ", and "; exactly two names are
    // joined without a comma.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

}  // namespace

bool Signature::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out,
                     Ref* extra_keywords) const {
  // A null slot means "not given": both the duplicate check and `missing` rely on it. `out` needs
  // a slot for every parameter.
  for (PyObject*& slot : out) slot = nullptr;
  // Surplus positionals are left out here, so they cannot spill into keyword-only slots, and are
  // reported after the keywords. Slot i is parameter i, so positional parameters must precede
  // keyword-only ones in the list.
  const size_t filled = std::min(static_cast<size_t>(nargs), positional_);
  for (size_t i = 0; i < filled; ++i) out[i] = args[i];

  Py_ssize_t keyword_only_given = 0;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // Keyword values follow the positional ones in `args`: with nargs = 2, the second keyword (k =
    // 1) has its value at args[3].
    PyObject* value = args[nargs + k];
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(key, &size);
    if (name == nullptr) return false;
    size_t index = 0;
    // Lengths are compared first, so a keyword holding a NUL byte cannot match a parameter that
    // equals only its beginning. Without a match, `index` ends at `params_.size()`.
    while (index < params_.size() &&
           !(std::strlen(params_[index].name) == static_cast<size_t>(size) &&
             std::memcmp(params_[index].name, name, static_cast<size_t>(size)) == 0)) {
      ++index;
    }
    if (index == params_.size()) {
      if (var_keywords_ && extra_keywords != nullptr) {
        if (!*extra_keywords) *extra_keywords = Ref::steal(PyDict_New());
        // The dict takes its own references, so `key` and `value` remain the caller's.
        if (!*extra_keywords || PyDict_SetItem(extra_keywords->get(), key, value) < 0) return false;
        continue;
      }
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function_, key);
      return false;
    }
    // The slot may have been filled by position or by an earlier keyword: for a first parameter
    // `a`, f(1, a=2) ends here.
    if (out[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function_, params_[index].name);
      return false;
    }
    if (params_[index].keyword_only) ++keyword_only_given;
    out[index] = value;
  }
  // Checked only after the keyword loop because the message also counts the keyword-only arguments
  // given.
  if (static_cast<size_t>(nargs) > positional_) return too_many_positional(nargs, keyword_only_given);
  // Absent positional parameters are reported first; the && stops there, so just one error is set.
  return missing(out, false) && missing(out, true);
}

bool Signature::bind_tuple(PyObject* args, PyObject* kwargs, std::span<PyObject*> out,
                           Ref* extra_keywords) const {
  const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  std::vector<PyObject*> flat;
  flat.reserve(static_cast<size_t>(nargs) + (kwargs ? static_cast<size_t>(PyDict_GET_SIZE(kwargs)) : 0));
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  // Stays null without keywords, which `bind` takes as a count of zero.
  Ref names;
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    names = Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!names) return false;
    Py_ssize_t position = 0;
    // `position` is the dict iterator's opaque cursor and not a running count, so the tuple needs
    // its own index.
    Py_ssize_t index = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      // The tuple slot takes over a reference, hence the new one released into it. Name and value
      // are added in the same turn, which keeps name j paired with flat[nargs + j].
      PyTuple_SET_ITEM(names.get(), index++, Ref::borrow(key).release());
      flat.push_back(value);
    }
  }
  // The values stay owned by `args` and `kwargs`, which outlive the call.
  return bind(flat.data(), nargs, names.get(), out, extra_keywords);
}

// With one required and one optional parameter, three positionals give "takes from 1 to 2
// positional arguments but 3 were given"; one keyword-only argument beside them turns the end into
// "but 3 positional arguments (and 1 keyword-only argument) were given".
bool Signature::too_many_positional(Py_ssize_t given, Py_ssize_t keyword_only_given) const {
  size_t required = 0;
  for (const Param& p : params_) {
    if (!p.keyword_only && p.required) ++required;
  }
  std::string takes = required == positional_
                          ? std::to_string(positional_)
                          : "from " + std::to_string(required) + " to " + std::to_string(positional_);
  std::string also;
  if (keyword_only_given > 0) {
    also = " positional argument" + std::string(plural(static_cast<size_t>(given))) + " (and " +
           std::to_string(keyword_only_given) + " keyword-only argument" +
           plural(static_cast<size_t>(keyword_only_given)) + ")";
  }
  const bool one_given = given == 1 && keyword_only_given == 0;
  // With defaults the interpreter always says "arguments" ("from 0 to 1 positional arguments").
  const char* noun_plural = required == positional_ ? plural(positional_) : "s";
  PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd%s %s given", function_, takes.c_str(),
               noun_plural, given, also.c_str(), one_given ? "was" : "were");
  return false;
}

// Returns true when nothing is missing; otherwise sets one TypeError listing every absent required
// parameter of the chosen kind.
bool Signature::missing(std::span<PyObject*> out, bool keyword_only) const {
  std::vector<const char*> names;
  for (size_t i = 0; i < params_.size(); ++i) {
    if (params_[i].keyword_only == keyword_only && params_[i].required && out[i] == nullptr) {
      names.push_back(params_[i].name);
    }
  }
  if (names.empty()) return true;
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required %s argument%s: %s", function_, names.size(),
               keyword_only ? "keyword-only" : "positional", plural(names.size()), name_list(names).c_str());
  return false;
}

void throw_wrong_type(ArgName where, const char* expected, PyObject* got) {
  if (got == Py_None) throw_argument_type_error(where.name, "'None' is not an instance of '" + std::string(expected) + "'");
  throw_argument_type_error(where.name, "'" + std::string(Py_TYPE(got)->tp_name) + "' object is not an instance of '" +
                                            expected + "'");
}

void throw_argument_type_error(const char* name, std::string_view detail) {
  set_error_text(PyExc_TypeError, "argument '" + std::string(name) + "': " + std::string(detail));
  throw_python_error();
}

void throw_argument_error(const char* name) {
  // Needs a pending exception. Only a TypeError is reworded.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
  PythonError conversion = PythonError::fetch();
  Ref cause = Ref::steal(PyException_GetCause(conversion.value()));
  set_error_text(PyExc_TypeError, "argument '" + std::string(name) + "': " + conversion.message());
  if (cause) {
    // The cause can be set only on an exception instance, so the new error is fetched, given the
    // cause and made pending again. `PyException_SetCause` takes over the reference, hence the
    // release.
    PythonError raised = PythonError::fetch();
    PyException_SetCause(raised.value(), cause.release());
    raised.restore();
  }
  throw_python_error();
}

namespace {

// Rewords the interpreter's OverflowError so that it names the argument.
[[noreturn]] void throw_overflow(ArgName where, const char* range) {
  PyErr_Clear();
  if (where.function != nullptr) {
    PyErr_Format(PyExc_OverflowError, "%s() argument '%s' is out of range for %s", where.function, where.name, range);
  } else {
    PyErr_Format(PyExc_OverflowError, "argument '%s' is out of range for %s", where.name, range);
  }
  throw_python_error();
}

}  // namespace

bool extract_bool(PyObject* value, ArgName where) {
  if (!PyBool_Check(value)) throw_wrong_type(where, "bool", value);
  return value == Py_True;
}

std::int64_t extract_i64(PyObject* value, ArgName where) {
  if (!PyLong_Check(value)) throw_wrong_type(where, "int", value);
  const long long result = PyLong_AsLongLong(value);
  // -1 is also a valid value, so only a pending error tells failure from the number -1.
  if (result == -1 && PyErr_Occurred()) throw_overflow(where, "a signed 64-bit integer");
  return result;
}

std::uint64_t extract_u64(PyObject* value, ArgName where) {
  if (!PyLong_Check(value)) throw_wrong_type(where, "int", value);
  const unsigned long long result = PyLong_AsUnsignedLongLong(value);
  // A negative int fails here too and is reported as out of range.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    throw_overflow(where, "an unsigned 64-bit integer");
  }
  return result;
}

std::uint32_t extract_u32(PyObject* value, ArgName where) {
  if (!PyLong_Check(value)) throw_wrong_type(where, "int", value);
  const unsigned long long result = PyLong_AsUnsignedLongLong(value);
  const bool failed = result == static_cast<unsigned long long>(-1) && PyErr_Occurred();
  // Two cases meet here: an int that does not fit 64 bits leaves an error pending, while
  // 4294967296 converts without one and is caught by the limit.
  if (failed || result > std::numeric_limits<std::uint32_t>::max()) throw_overflow(where, "an unsigned 32-bit integer");
  return static_cast<std::uint32_t>(result);
}

// Accepts an int as well as a float; one too large for a double raises OverflowError.
double extract_f64(PyObject* value, ArgName where) {
  if (PyFloat_Check(value)) return PyFloat_AS_DOUBLE(value);
  if (!PyLong_Check(value)) throw_wrong_type(where, "float", value);
  const double result = PyLong_AsDouble(value);
  if (result == -1.0 && PyErr_Occurred()) throw_overflow(where, "a float");
  return result;
}

std::string_view extract_string_view(PyObject* value, ArgName where) {
  if (!PyUnicode_Check(value)) throw_wrong_type(where, "str", value);
  return utf8(value);
}

std::string extract_string(PyObject* value, ArgName where) { return std::string(extract_string_view(value, where)); }

std::vector<Ref> extract_sequence(PyObject* value, ArgName where) {
  // A str passes the sequence check below, so it must be refused first, or "abc" would become
  // three items.
  if (PyUnicode_Check(value)) throw_argument_type_error(where.name, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(value)) throw_wrong_type(where, "Sequence", value);
  // A list or tuple comes back as itself, anything else as a new list. `raw` points into that
  // object, so `items` must outlive the loop; the results hold their own references.
  Ref items = checked(PySequence_Fast(value, "expected a sequence"));
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
  PyObject** raw = PySequence_Fast_ITEMS(items.get());
  std::vector<Ref> out;
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) out.push_back(Ref::borrow(raw[i]));
  return out;
}

std::vector<std::string> extract_string_list(PyObject* value, ArgName where) {
  std::vector<Ref> items = extract_sequence(value, where);
  std::vector<std::string> out;
  out.reserve(items.size());
  // A wrong item is reported under the argument's name, without its position.
  for (const Ref& item : items) out.push_back(extract_string(item.get(), where));
  return out;
}

Ref to_python(std::string_view text) {
  // The explicit size keeps NUL bytes in the text; bytes that are not valid UTF-8 make the call
  // fail, and `checked` throws.
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
Ref to_python(std::int64_t number) { return checked(PyLong_FromLongLong(number)); }
Ref to_python(std::uint64_t number) { return checked(PyLong_FromUnsignedLongLong(number)); }
Ref to_python(double number) { return checked(PyFloat_FromDouble(number)); }
Ref to_python_bool(bool flag) { return Ref::borrow(flag ? Py_True : Py_False); }

Ref to_python_list(const std::vector<std::string>& texts) {
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  for (size_t i = 0; i < texts.size(); ++i) {
    // The list takes over each released reference. If a conversion throws midway, `list` drops the
    // partly filled list, whose remaining slots are still null.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(std::string_view(texts[i])).release());
  }
  return list;
}
Ref none() { return Ref::borrow(Py_None); }

}  // namespace ploven::py
