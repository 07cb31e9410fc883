/*
 * Exposes the engine's token counters to Python as a value class and gives native code the
 * conversions in both directions. One table pairs each counter's name with its struct member, and
 * the constructor, the getters, the stub records and the debug text walk it by index. The
 * constructor's keyword list is a separate array that must keep the table's order. Counters are
 * copied on the way in and on the way out, so native code and Python never share one object.
 */
#include "python/types/token_usage.h"

#include <array>
#include <limits>
#include <string>

#include "python/registry.h"

namespace ploven::py {

namespace {

using Usage = engine::TokenUsage;

// A pointer to member lets one loop read or write any counter of any Usage by its index.
struct Counter {
  const char* name;
  std::uint32_t Usage::*field;
};

// The order here is visible outside: it sets the order of the debug text and of the stub records,
// and must match kParams. A new counter needs an entry in both arrays and a larger size in the
// types that spell out 7.
constexpr std::array<Counter, 7> kCounters{{{"prompt_tokens", &Usage::prompt_tokens},
                                            {"completion_tokens", &Usage::completion_tokens},
                                            {"total_tokens", &Usage::total_tokens},
                                            {"reasoning_tokens", &Usage::reasoning_tokens},
                                            {"cached_input_tokens", &Usage::cached_input_tokens},
                                            {"audio_input_tokens", &Usage::audio_input_tokens},
                                            {"audio_output_tokens", &Usage::audio_output_tokens}}};

const Usage& usage_of(PyObject* self) { return *reinterpret_cast<Instance<Usage>*>(self)->value; }

constexpr Param kParams[] = {{"prompt_tokens", false, true},       {"completion_tokens", false, true},
                             {"total_tokens", false, true},        {"reasoning_tokens", false, true},
                             {"cached_input_tokens", false, true}, {"audio_input_tokens", false, true},
                             {"audio_output_tokens", false, true}};
constexpr Signature kSignature("TokenUsage", kParams);

// Takes an int or an object with __index__, within 0 to 4294967295. A float such as 3.0 has no
// __index__ and gives a TypeError naming the counter; None is refused the same way.
std::uint32_t extract_counter(PyObject* value, ArgName where) {
  if (!PyIndex_Check(value)) throw_wrong_type(where, "int", value);
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) throw_python_error();
  // Read as a signed 64-bit number first, so that -5 or 4294967296 arrives intact and the range
  // test below can refuse it instead of wrapping. Numbers beyond 64 bits already fail here with
  // Python's own OverflowError.
  const long long number = PyLong_AsLongLong(index.get());
  if (number == -1 && PyErr_Occurred()) throw_python_error();
  if (number < 0 || number > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw_python_error();
  }
  return static_cast<std::uint32_t>(number);
}

// Counters left out keep their initial value, documented as 0. The total is not worked out from
// the others: prompt_tokens=3 and completion_tokens=4 alone leave total_tokens at 0.
Ref token_usage_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<7> bound = bind_tuple<7>(kSignature, args, kwargs);
  Usage usage;
  for (size_t i = 0; i < kCounters.size(); ++i) {
    // One index serves both arrays: 4 is cached_input_tokens in kParams and in kCounters. If the
    // orders differed, values would land in the wrong counter without an error.
    if (bound[i] != nullptr) usage.*kCounters[i].field = extract_counter(bound[i], {"TokenUsage", kCounters[i].name});
  }
  return wrap(type, std::make_shared<Usage>(usage));
}

// The index is a template argument because a property takes its getter at compile time; each
// counter gets its own instantiation.
template <size_t I>
Ref counter_getter(PyObject* self) {
  return to_python(static_cast<std::uint64_t>(usage_of(self).*kCounters[I].field));
}

// Prints four of the seven counters under shortened names; token_usage_debug gives the full set.
PyObject* token_usage_repr(PyObject* self) {
  // Python calls this slot directly, and a C++ exception must not unwind through the interpreter's
  // C code. guarded catches it, and the null result tells Python that an error is set.
  return guarded(
      [&] {
        const Usage& u = usage_of(self);
        std::string text = "TokenUsage(prompt=" + std::to_string(u.prompt_tokens) +
                           ", completion=" + std::to_string(u.completion_tokens) +
                           ", total=" + std::to_string(u.total_tokens) +
                           ", reasoning=" + std::to_string(u.reasoning_tokens) + ")";
        return to_python(text).release();
      },
      static_cast<PyObject*>(nullptr));
}

// Unpacks the indices 0 to 6 into one property per table entry, which a run-time loop could not do
// with template arguments.
template <size_t... I>
std::vector<PyGetSetDef> counter_properties(std::index_sequence<I...>) {
  return {property<counter_getter<I>>(kCounters[I].name)...};
}

const ClassSpec& token_usage_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<Usage>(
        "TokenUsage",
        "TokenUsage(*, prompt_tokens=0, completion_tokens=0, total_tokens=0, reasoning_tokens=0, "
        "cached_input_tokens=0, audio_input_tokens=0, audio_output_tokens=0)\n--\n\n"
        "Token usage statistics for a completion request (or the total of a workflow run).");
    s.slots.push_back(constructor<token_usage_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&token_usage_repr)});
    s.properties = counter_properties(std::make_index_sequence<kCounters.size()>());
    std::vector<stub::Parameter> counters;
    for (const Counter& counter : kCounters) {
      counters.push_back({counter.name, stub::integer()});
      s.stub.push_back(stub::attr(counter.name, stub::integer()));
    }
    s.stub.push_back(stub::constructor(std::move(counters)));
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot token_usage_type(&token_usage_spec);

Ref wrap_token_usage(const engine::TokenUsage& usage) {
  return wrap(token_usage_type.get(), std::make_shared<Usage>(usage));
}

engine::TokenUsage extract_token_usage(PyObject* object, ArgName where) {
  // The copy is made on return, so the result no longer depends on the Python object staying
  // alive.
  return *expect_instance<Usage>(object, token_usage_type.get(), where).value;
}

std::string token_usage_debug(const engine::TokenUsage& usage) {
  std::string out = "TokenUsage { ";
  for (size_t i = 0; i < kCounters.size(); ++i) {
    if (i > 0) out += ", ";
    out += kCounters[i].name;
    out += ": ";
    out += std::to_string(usage.*kCounters[i].field);
  }
  return out + " }";
}

void add_token_usage_class(PyObject* module) { module_add_class(module, token_usage_type); }

}  // namespace ploven::py
