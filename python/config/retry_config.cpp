/*
 * Exposes the engine's retry settings to Python as a mutable object with five keyword-only
 * options. Construction starts from a default engine config and overwrites just the options given,
 * and each field then has a getter and setter generated from one template. Property reads, writes,
 * the repr and extraction by C++ code all go through the instance's borrow flag, shared for
 * reading and exclusive for writing. Configs cross between Python and C++ by value, so changing
 * one side later does not affect the other.
 */
#include "python/config/retry_config.h"

#include <string>

#include "python/arguments.h"
#include "python/registry.h"

namespace ploven::py {

namespace {

using Config = engine::RetryConfig;

// Neither this nor borrow_of checks the type, so both are only for functions that Python calls
// with a RetryConfig as self. Other objects go through extract_retry_config, which does check.
Config& config_of(PyObject* self) { return *reinterpret_cast<Instance<Config>*>(self)->value; }
BorrowFlag& borrow_of(PyObject* self) { return reinterpret_cast<Instance<Config>*>(self)->borrow; }

// The order fixes the indexes used in retry_config_new: bound[0] is max_retries and bound[4] is
// jitter. Reordering one without the other would assign values to the wrong fields.
constexpr Param kParams[] = {{"max_retries", false, true},
                             {"initial_delay_ms", false, true},
                             {"max_delay_ms", false, true},
                             {"honor_retry_after", false, true},
                             {"jitter", false, true}};
constexpr Signature kSignature("RetryConfig", kParams);

// An omitted option leaves its slot null and keeps the engine's default. An explicit None is not
// null, so it goes to the converter like any other value. All conversions finish before the object
// is made, so a bad argument leaves nothing half built.
Ref retry_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<5> bound = bind_tuple<5>(kSignature, args, kwargs);
  Config config;
  if (bound[0]) config.max_retries = u32_argument(bound[0], "max_retries");
  if (bound[1]) config.initial_delay_ms = u64_argument(bound[1], "initial_delay_ms");
  if (bound[2]) config.max_delay_ms = u64_argument(bound[2], "max_delay_ms");
  if (bound[3]) config.honor_retry_after = bool_argument(bound[3], "honor_retry_after");
  if (bound[4]) config.jitter = bool_argument(bound[4], "jitter");
  return wrap(type, std::make_shared<Config>(config));
}

// One read-write attribute per field; a written value is named `v` in conversion errors.
template <auto Field, auto Extract>
struct FieldAccess {
  // Copies the field while holding a shared borrow, then converts the copy.
  static Ref get(PyObject* self) {
    BorrowFlag::Guard reading(borrow_of(self), false);
    const auto value = config_of(self).*Field;
    // Without this branch a flag would go through the integer cast below and Python would see 1
    // instead of True.
    if constexpr (std::is_same_v<std::remove_cv_t<decltype(value)>, bool>) {
      return to_python_bool(value);
    } else {
      // Widening lets the 32-bit and 64-bit fields share one conversion, and no value is lost.
      return to_python(static_cast<std::uint64_t>(value));
    }
  }
  static void set(PyObject* self, PyObject* value) {
    // Conversion comes before the exclusive borrow, so any Python code it runs can still read this
    // object, and a refused value leaves the field unchanged.
    auto converted = Extract(value, "v");
    BorrowFlag::Guard writing(borrow_of(self), true);
    config_of(self).*Field = converted;
  }
};

// These constants give the properties and the stub one spelling of each name. The parameter table
// above spells the names out itself, so a rename has to be made there as well.
constexpr char kMaxRetries[] = "max_retries";
constexpr char kInitialDelay[] = "initial_delay_ms";
constexpr char kMaxDelay[] = "max_delay_ms";
constexpr char kHonor[] = "honor_retry_after";
constexpr char kJitter[] = "jitter";

using MaxRetries = FieldAccess<&Config::max_retries, &u32_argument>;
using InitialDelay = FieldAccess<&Config::initial_delay_ms, &u64_argument>;
using MaxDelay = FieldAccess<&Config::max_delay_ms, &u64_argument>;
using Honor = FieldAccess<&Config::honor_retry_after, &bool_argument>;
using Jitter = FieldAccess<&Config::jitter, &bool_argument>;

// Shows the three numeric fields and not the two flags. With 3, 1000 and 30000 the text is
// "RetryConfig(max_retries=3, initial_delay_ms=1000, max_delay_ms=30000)". Python calls this slot
// directly, so guarded keeps C++ exceptions from crossing into the interpreter and returns null
// instead.
PyObject* retry_config_repr(PyObject* self) {
  return guarded(
      [&] {
        BorrowFlag::Guard reading(borrow_of(self), false);
        const Config& c = config_of(self);
        std::string text = "RetryConfig(max_retries=" + std::to_string(c.max_retries) +
                           ", initial_delay_ms=" + std::to_string(c.initial_delay_ms) +
                           ", max_delay_ms=" + std::to_string(c.max_delay_ms) + ")";
        return to_python(text).release();
      },
      static_cast<PyObject*>(nullptr));
}

// The defaults in the docstring are only text. The values in effect come from a
// default-constructed engine::RetryConfig, so a change there has to be repeated here.
const ClassSpec& retry_config_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<Config>(
        "RetryConfig",
        "RetryConfig(*, max_retries=3, initial_delay_ms=1000, max_delay_ms=30000, honor_retry_after=True, "
        "jitter=True)\n--\n\n"
        "Create a new RetryConfig.\n\n"
        "max_retries: Maximum retry attempts (default: 3).\n"
        "initial_delay_ms: Delay before first retry (default: 1000).\n"
        "max_delay_ms: Maximum backoff delay (default: 30000).\n"
        "honor_retry_after: Honor server retry_after (default: True).\n"
        "jitter: Add random jitter (default: True).");
    s.slots.push_back(constructor<retry_config_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&retry_config_repr)});
    // Each property has a setter as well as a getter, which is what makes the object mutable and
    // the borrow flag necessary.
    s.properties = {property<MaxRetries::get, MaxRetries::set>(kMaxRetries),
                    property<InitialDelay::get, InitialDelay::set>(kInitialDelay),
                    property<MaxDelay::get, MaxDelay::set>(kMaxDelay),
                    property<Honor::get, Honor::set>(kHonor),
                    property<Jitter::get, Jitter::set>(kJitter)};
    using namespace stub;
    s.stub = {constructor({{kMaxRetries, integer()},
                           {kInitialDelay, integer()},
                           {kMaxDelay, integer()},
                           {kHonor, boolean()},
                           {kJitter, boolean()}}),
              attr(kMaxRetries, integer()), attr(kInitialDelay, integer()), attr(kMaxDelay, integer()),
              attr(kHonor, boolean()), attr(kJitter, boolean())};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot retry_config_type(&retry_config_spec);

// Returns a copy made under a shared borrow, so later attribute writes in Python do not reach the
// caller. An object of another type raises an error that uses the argument name from where.
engine::RetryConfig extract_retry_config(PyObject* object, ArgName where) {
  Instance<Config>* instance = instance_of<Config>(object, retry_config_type.get());
  if (instance == nullptr) throw_not_instance(where.name, "RetryConfig", object);
  BorrowFlag::Guard reading(instance->borrow, false);
  return *instance->value;
}

// The new Python object owns its own copy, so writes to its attributes leave the given config
// unchanged.
Ref wrap_retry_config(const engine::RetryConfig& config) {
  return wrap(retry_config_type.get(), std::make_shared<Config>(config));
}

void add_retry_config_class(PyObject* module) { module_add_class(module, retry_config_type); }

}  // namespace ploven::py
