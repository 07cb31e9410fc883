// Prices from Python: the `ModelPricing` and `PricingEntry` values, the registry functions over the
// process-wide pricing registry, and the refresh functions that fill it from a remote catalogue.

#include "python/types/pricing.h"

#include "llm/pricing/fetcher.h"
#include "platform/error/error.h"
#include "python/argument_checks.h"
#include "python/bind/asyncio.h"
#include "python/error.h"
#include "python/registry.h"

namespace ploven::py {

namespace {

using Entry = llm::pricing::PricingEntry;
using P = ModelPricingValue;

// All four prices default to None, so a `ModelPricing` may be partly filled or empty. It is the
// form in which Python code passes and receives prices, while the registry stores `PricingEntry`;
// `entry()` and `from_entry` convert between the two.
const RecordClass<P>& model_pricing_class() {
  static const RecordClass<P> c{
      .name = "ModelPricing",
      .value_name = "value",
      .doc = "Pricing information for a model.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&P::input_per_million>("input_per_million", "Cost per million input tokens in USD.").or_default("None"),
                 attr<&P::output_per_million>("output_per_million", "Cost per million output tokens in USD.").or_default("None"),
                 attr<&P::per_image>("per_image", "Cost per image in USD.").or_default("None"),
                 attr<&P::per_second>("per_second", "Cost per second of compute in USD.").or_default("None")},
      .repr = {repr_of<&P::input_per_million>("input_per_million"), repr_of<&P::output_per_million>("output_per_million"),
               repr_of<&P::per_image>("per_image"), repr_of<&P::per_second>("per_second")},
  };
  return c;
}

// The token prices are plain numbers and are written directly as floats. The image and second
// prices are optional, so they go through `append_repr`.
std::string entry_repr(const Entry& entry) {
  std::string out = "PricingEntry(input_per_million=";
  codec::append_float(out, entry.input_per_million, codec::FloatLayout::Plain);
  out += ", output_per_million=";
  codec::append_float(out, entry.output_per_million, codec::FloatLayout::Plain);
  out += ", per_image=";
  append_repr(out, entry.per_image);
  out += ", per_second=";
  append_repr(out, entry.per_second);
  out += ')';
  return out;
}

// Unlike in `ModelPricing`, the two token prices have no default here, so an entry cannot be built
// without them. Only the image and second prices may be left out.
const RecordClass<Entry>& pricing_entry_class() {
  static const RecordClass<Entry> c{
      .name = "PricingEntry",
      .value_name = "value",
      .doc = "A pricing entry for the global pricing registry.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&Entry::input_per_million>("input_per_million", "USD per million input (prompt) tokens."),
                 attr<&Entry::output_per_million>("output_per_million", "USD per million output (completion) tokens."),
                 attr<&Entry::per_image>("per_image", "USD per image (for image-generation / vision-input pricing).")
                     .or_default("None"),
                 attr<&Entry::per_second>("per_second", "USD per second of compute (for time-billed providers).")
                     .or_default("None")},
      .repr_text = &entry_repr,
  };
  return c;
}

// ---- registry functions ----

Ref register_pricing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"model_id"}, {"pricing"}};
  const Bound<2> bound = bind<2>(Signature("register_pricing", params), args, nargs, kwnames);
  // Both arguments are converted before the registry is touched, so a bad `pricing` raises without
  // having stored anything.
  const std::string model_id = text_argument(bound[0], "model_id");
  const P pricing = PyConv<P>::from_py(bound[1], {nullptr, "pricing"});
  // `entry()` is empty unless both token prices are set, and the call then returns None without an
  // error. For example, `ModelPricing(per_image=0.25)` alone registers nothing, and
  // `compute_image_cost` does not see that price. An image-only model therefore needs token prices
  // too, which may be 0.
  if (auto entry = pricing.entry()) llm::pricing::register_price(model_id, *entry);
  return none();
}

Ref lookup_pricing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"model_id"}};
  const Bound<1> bound = bind<1>(Signature("lookup_pricing", params), args, nargs, kwnames);
  // The registry's entry is converted to `ModelPricing` before it is returned, so the result has
  // the type that `register_pricing` accepts.
  const auto entry = llm::pricing::lookup_model_price(text_argument(bound[0], "model_id"));
  if (!entry) return none();
  return PyConv<P>::to_py(P::from_entry(*entry));
}

Ref compute_image_cost(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"model_id"}, {"image_count"}};
  const Bound<2> bound = bind<2>(Signature("compute_image_cost", params), args, nargs, kwnames);
  const std::string model_id = text_argument(bound[0], "model_id");
  // The count is checked before the lookup, so an invalid count raises even for a model that has
  // no price.
  const std::uint32_t count = u32_argument(bound[1], "image_count");
  const auto entry = llm::pricing::lookup_model_price(model_id);
  // The entry has to be tested before its price is read. An unknown model and a model without an
  // image price both give None, so a caller cannot tell them apart from this result.
  if (!entry || !entry->per_image) return none();
  // With a price of 0.25 and a count of 4 the result is 1.0. A count of 0 gives 0.0, which means a
  // known price and no cost, unlike None.
  return to_python(*entry->per_image * static_cast<double>(count));
}

// One body serves the audio and the video function; `Name` only feeds the signature used when
// arguments are bound. Both read the same `per_second` price, so a model costs the same for equal
// lengths of audio and video.
template <const char* Name>
Ref compute_seconds_cost(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"model_id"}, {"seconds"}};
  const Bound<2> bound = bind<2>(Signature(Name, params), args, nargs, kwnames);
  const std::string model_id = text_argument(bound[0], "model_id");
  const double seconds = f64_argument(bound[1], "seconds");
  const auto entry = llm::pricing::lookup_model_price(model_id);
  if (!entry || !entry->per_second) return none();
  // A price of 0.5 per second and 12 seconds give 6.0. Fractions of a second count in proportion;
  // nothing is rounded here.
  return to_python(*entry->per_second * seconds);
}

// These are named arrays because a string literal cannot be a template argument, while an array
// with static storage can. The text should match the name in the method table, so that argument
// errors name the function the caller used.
constexpr char kAudioName[] = "compute_audio_cost";
constexpr char kVideoName[] = "compute_video_cost";

// ---- refresh ----

constexpr const char* kDefaultPricingUrl = "https://pricing.ploven.dev/api/pricing.json";
// The model id is appended directly to this base, which is why it ends in a slash. A base passed
// by a caller needs its own separator for the same reason.
constexpr const char* kDefaultModelPricingUrlBase = "https://pricing.ploven.dev/api/pricing/model/";

// The refresh functions raise RuntimeError with the engine error's text, whatever its kind.
template <class T>
rt::Task<T> plain_errors(rt::Task<T> body) {
  // The await has to happen inside the `try`, since the task's exception surfaces there; returning
  // the task unawaited would let it bypass the handler. The task is taken by value so that the
  // coroutine frame owns it while suspended.
  try {
    co_return co_await std::move(body);
  } catch (const ServiceError& error) {
    throw PyErrWrap(error.what());
  }
}

// All catalogue refreshes end up here, whichever Python function was called. The result is a
// Python awaitable that resolves to the number of entries.
Ref refresh_from(std::string url) {
  // The loop check comes before the fetch task is created, so a call made where nothing could be
  // awaited fails at once and starts no request.
  require_awaitable_loop();
  // The URL is moved into the task because this function returns before the fetch is finished, and
  // a reference to the local string would dangle. The callback turns the finished count into a
  // Python integer.
  return into_future(plain_errors(llm::pricing::fetch_pricing(std::move(url))),
                     [](std::size_t count) { return to_python(static_cast<std::uint64_t>(count)); });
}

// Works like `refresh_from` for a single model: the loop is checked first, and both strings are
// moved into the task. The fetched entry is converted to `ModelPricing` on completion, and an
// empty result resolves to None instead of raising.
Ref fetch_one_from(std::string url_base, std::string model_id) {
  require_awaitable_loop();
  return into_future(plain_errors(llm::pricing::fetch_one(std::move(url_base), std::move(model_id))),
                     [](std::optional<Entry> entry) { return entry ? PyConv<P>::to_py(P::from_entry(*entry)) : none(); });
}

Ref refresh_pricing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"url", false}};
  const Bound<1> bound = bind<1>(Signature("refresh_pricing", params), args, nargs, kwnames);
  // A null slot means that the argument was omitted, so `refresh_pricing()` and
  // `refresh_pricing(None)` both use the default catalogue. The null test has to come first, and
  // text conversion runs only for a value that was really given.
  std::string url = bound[0] == nullptr || bound[0] == Py_None ? kDefaultPricingUrl : text_argument(bound[0], "url");
  return refresh_from(std::move(url));
}

Ref refresh_default(PyObject*) { return refresh_from(kDefaultPricingUrl); }

// The URL is required here, and None is not replaced by the default as it is in `refresh_pricing`.
Ref refresh_default_with_url(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"url"}};
  const Bound<1> bound = bind<1>(Signature("refresh_default_with_url", params), args, nargs, kwnames);
  return refresh_from(text_argument(bound[0], "url"));
}

Ref fetch_one_default(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"model_id"}};
  const Bound<1> bound = bind<1>(Signature("fetch_one_default", params), args, nargs, kwnames);
  // Only the model id comes from the caller; the rest of the path is shared with
  // `fetch_one_default_with_url_base`.
  return fetch_one_from(kDefaultModelPricingUrlBase, text_argument(bound[0], "model_id"));
}

Ref fetch_one_default_with_url_base(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"url_base"}, {"model_id"}};
  const Bound<2> bound = bind<2>(Signature("fetch_one_default_with_url_base", params), args, nargs, kwnames);
  // Converted in a statement of its own because C++ does not fix the order in which function
  // arguments are evaluated. This way, if both arguments are bad, the error is always about
  // `url_base`.
  std::string url_base = text_argument(bound[0], "url_base");
  return fetch_one_from(std::move(url_base), text_argument(bound[1], "model_id"));
}

}  // namespace

TypeSlot model_pricing_type(&record_class_spec<P, model_pricing_class>);
TypeSlot pricing_entry_type(&record_class_spec<Entry, pricing_entry_class>);

// Binds and converts the arguments of a provider's `__init__`. The numeric indexes into `bound`
// follow the order of `kParams`, so inserting or moving a parameter means renumbering the reads
// below.
ProviderInitValues provider_init_values(PyObject* args, PyObject* kwargs) {
  static constexpr Param kParams[] = {{"provider_id", false, true},
                                      {"base_url", false, true},
                                      {"pricing", false, true},
                                      {"memory_estimate_bytes", false, true}};
  static constexpr Signature signature("__init__", kParams);
  const auto bound = bind_tuple<4>(signature, args, kwargs);
  ProviderInitValues values;
  values.provider_id = PyConv<std::optional<std::string>>::from_py(bound[0], {nullptr, "provider_id"});
  values.base_url = PyConv<std::optional<std::string>>::from_py(bound[1], {nullptr, "base_url"});
  // An omitted argument (null) and an explicit None are treated alike: the field keeps the state
  // it has in a new `ProviderInitValues`. The same holds for the memory estimate.
  if (bound[2] != nullptr && bound[2] != Py_None) {
    values.pricing = PyConv<ModelPricingValue>::from_py(bound[2], {nullptr, "pricing"});
  }
  if (bound[3] != nullptr && bound[3] != Py_None) {
    // The upper bound passed is the largest 64-bit unsigned value, so this call sets no tighter
    // limit on the estimate.
    values.memory_estimate_bytes = index_argument(bound[3], {nullptr, "memory_estimate_bytes"}, UINT64_MAX);
  }
  return values;
}

// `add_pricing_entries` adds `ModelPricing` but not this class, so a module that should offer both
// needs both calls.
void add_pricing_entry_class(PyObject* module) { module_add_class(module, pricing_entry_type); }

void add_pricing_entries(PyObject* module) {
  using namespace stub;
  module_add_class(module, model_pricing_type);
  // The method definitions are static because CPython function objects keep a pointer to their
  // `PyMethodDef` and do not copy it. A plain local would dangle as soon as this function
  // returned.
  static PyMethodDef register_def = method<register_pricing>(
      "register_pricing",
      "register_pricing(model_id, pricing)\n--\n\nRegister a model's price in the global pricing registry.\n\n"
      "Nothing is stored unless both token prices are set.");
  static PyMethodDef lookup_def = method<lookup_pricing>(
      "lookup_pricing", "lookup_pricing(model_id)\n--\n\nThe registered price of a model, or None.");
  static PyMethodDef image_def = method<compute_image_cost>(
      "compute_image_cost",
      "compute_image_cost(model_id, image_count)\n--\n\nThe cost of ``image_count`` images, or None when the model has "
      "no per-image price.");
  // The template argument selects the name used in argument binding, and the string below it is
  // the name Python sees, so the two must be changed together.
  static PyMethodDef audio_def = method<compute_seconds_cost<kAudioName>>(
      "compute_audio_cost",
      "compute_audio_cost(model_id, seconds)\n--\n\nThe cost of ``seconds`` of audio, or None when the model has no "
      "per-second price.");
  static PyMethodDef video_def = method<compute_seconds_cost<kVideoName>>(
      "compute_video_cost",
      "compute_video_cost(model_id, seconds)\n--\n\nThe cost of ``seconds`` of video, or None when the model has no "
      "per-second price.");
  static PyMethodDef refresh_def = method<refresh_pricing>(
      "refresh_pricing",
      "refresh_pricing(url=None)\n--\n\nFetch a pricing catalogue (the default endpoint when ``url`` is None) and "
      "register every entry; resolves to the number of entries.");
  static PyMethodDef refresh_default_def = noargs_method<refresh_default>(
      "refresh_default", "refresh_default()\n--\n\nFetch the default pricing catalogue and register every entry.");
  static PyMethodDef refresh_url_def = method<refresh_default_with_url>(
      "refresh_default_with_url",
      "refresh_default_with_url(url)\n--\n\nFetch the pricing catalogue at ``url`` and register every entry.");
  static PyMethodDef one_def = method<fetch_one_default>(
      "fetch_one_default",
      "fetch_one_default(model_id)\n--\n\nFetch and register one model's price from the default endpoint; None when "
      "the service knows no price for it.");
  static PyMethodDef one_base_def = method<fetch_one_default_with_url_base>(
      "fetch_one_default_with_url_base",
      "fetch_one_default_with_url_base(url_base, model_id)\n--\n\nFetch and register one model's price from "
      "``url_base`` followed by the model id (percent-encoded); None on a 404.");
  // The stub signatures are written by hand and are not derived from the `Param` tables, so a
  // changed parameter must be updated here, in its function and in its doc text.
  module_add_function(module, register_def, {function({{"model_id", str()}, {"pricing", own("ModelPricing")}}, none_type())});
  module_add_function(module, lookup_def, {function({{"model_id", str()}}, optional(own("ModelPricing")))});
  module_add_function(module, image_def, {function({{"model_id", str()}, {"image_count", integer()}}, optional(floating()))});
  module_add_function(module, audio_def, {function({{"model_id", str()}, {"seconds", floating()}}, optional(floating()))});
  module_add_function(module, video_def, {function({{"model_id", str()}, {"seconds", floating()}}, optional(floating()))});
  // The refresh and fetch functions are declared as awaitables: calling one returns at once, and
  // the count or price is available only after awaiting it.
  module_add_function(module, refresh_def, {function({{"url", optional(str())}}, awaitable(integer()))});
  module_add_function(module, refresh_default_def, {function({}, awaitable(integer()))});
  module_add_function(module, refresh_url_def, {function({{"url", str()}}, awaitable(integer()))});
  module_add_function(module, one_def, {function({{"model_id", str()}}, awaitable(optional(own("ModelPricing"))))});
  module_add_function(module, one_base_def,
                      {function({{"url_base", str()}, {"model_id", str()}}, awaitable(optional(own("ModelPricing"))))});
  // Python sees the same constants the functions above fall back on. Assigning a new value to the
  // module attribute does not redirect them, because they read the C++ constant; to use another
  // endpoint, pass a URL.
  module_add_constant(module, "DEFAULT_PRICING_URL", to_python(std::string_view(kDefaultPricingUrl)), str());
  module_add_constant(module, "DEFAULT_MODEL_PRICING_URL_BASE", to_python(std::string_view(kDefaultModelPricingUrlBase)),
                      str());
}

}  // namespace ploven::py
