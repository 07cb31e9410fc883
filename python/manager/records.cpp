/*
 * Describes the manager's listing rows, load options and backend enumeration as Python classes,
 * and converts values between the engine and Python. Each class is one static table of names,
 * fields and text, reached through a slot that the conversions and the module registration share.
 * Rows travel outwards: the engine's record is copied to the heap and wrapped, so the Python
 * object keeps its own record. Pool labels travel inwards through a parser that turns a bad label
 * into a ValueError.
 */
#include "python/manager/records.h"

#include <string>

#include "platform/codec/float_text.h"
#include "platform/codec/text.h"
#include "python/registry.h"

namespace ploven::py {

namespace {

using manager::AdapterRecord;
using manager::EntryStatus;
using manager::HubLoadOptions;

// The table is a function-local static: it is built on the first call, and the returned reference
// stays valid for later callers. The record tables below work the same way.
const EnumSpec& backend_hint_spec() {
  static const EnumSpec spec{
      "BackendHint",
      "Local inference backend identifier returned by\n"
      ":meth:`ModelManager.load_from_hf` and accepted as\n"
      ":attr:`HfLoadOptions.backend_hint`.\n\n"
      "Variants:\n"
      "- ``OMNIENGINE``: the in-process multimodal engine (broad architecture coverage,\n"
      "  safetensors and GGUF, vision support).\n"
      "- ``TENSORKIT``: the engine built on the tensor library.\n"
      "- ``LLAMACPP``: llama.cpp (GGUF only, best CPU performance).",
      {{"OMNIENGINE", 0}, {"TENSORKIT", 1}, {"LLAMACPP", 2}},
      true};
  return spec;
}

// `loaded` prints in lower case, not as Python's True or False. A loaded model "a" of 1024 bytes
// in host RAM gives ModelStatus(id="a", loaded=true, memory_estimate_bytes=1024, pool="cpu").
std::string model_status_repr(const EntryStatus& row) {
  return "ModelStatus(id=" + codec::debug_quoted(row.id) + ", loaded=" + (row.loaded ? "true" : "false") +
         ", memory_estimate_bytes=" + std::to_string(row.memory_estimate_bytes) +
         ", pool=" + codec::debug_quoted(row.pool.label()) + ")";
}

// The row holds a `manager::Pool`, so the attribute is computed from its label on the way out.
Ref pool_label_of(const EntryStatus& row) { return to_python(row.pool.label()); }

const RecordClass<EntryStatus>& model_status_class() {
  // Designated initializers must follow the order in which `RecordClass` declares its members, so
  // a new entry has to go in at its place.
  static const RecordClass<EntryStatus> c{
      .name = "ModelStatus",
      .doc = "Status of a registered model.",
      .fields = {attr<&EntryStatus::id>("id").read_only(), attr<&EntryStatus::loaded>("loaded").read_only(),
                 attr<&EntryStatus::memory_estimate_bytes>("memory_estimate_bytes").read_only(),
                 computed<EntryStatus>("pool", &pool_label_of, stub::str(),
                                       "The memory pool this model targets.\n\n"
                                       "Returned as a string label: ``cpu`` for host RAM, ``gpu:N`` for the\n"
                                       "GPU at device index N.")},
      .repr_text = &model_status_repr,
  };
  return c;
}

// A native path need not be valid UTF-8, so `source_dir` goes through `utf8_lossy` before quoting;
// the repr is for reading and may not give back the exact path.
std::string adapter_status_repr(const AdapterRecord& record) {
  return "AdapterStatus(adapter_id=" + codec::debug_quoted(record.adapter_id) +
         ", scale=" + codec::format_float(record.scale, codec::FloatLayout::Plain) +
         ", source_dir=" + codec::debug_quoted(codec::utf8_lossy(record.source_dir.native())) +
         ", memory_bytes=" + std::to_string(record.memory_bytes) + ")";
}

const RecordClass<AdapterRecord>& adapter_status_class() {
  static const RecordClass<AdapterRecord> c{
      .name = "ploven.AdapterStatus",
      .doc = "Snapshot of one mounted adapter.",
      .fields = {attr<&AdapterRecord::adapter_id>("adapter_id").read_only(),
                 attr<&AdapterRecord::scale>("scale").read_only(),
                 attr<&AdapterRecord::source_dir>("source_dir").read_only(),
                 attr<&AdapterRecord::memory_bytes>("memory_bytes").read_only()},
      .repr_text = &adapter_status_repr,
  };
  return c;
}

const RecordClass<HubLoadOptions>& hf_load_options_class() {
  using O = HubLoadOptions;
  // Every field has the default None, so `HfLoadOptions()` with no arguments is complete. No check
  // is attached to the table.
  static const RecordClass<O> c{
      .name = "HfLoadOptions",
      .value_name = "value",
      .doc = "Options for :meth:`ModelManager.load_from_hf`.\n\n"
             "backend_hint: Force a specific backend, skipping auto-detection.\n"
             "revision: Git revision (branch / tag / commit sha).\n"
             "hf_token: HF access token; falls back to ``$HF_TOKEN``, then anonymous access, when None.\n"
             "cache_dir: On-disk cache directory; defaults to ``~/.cache/huggingface/``.\n"
             "device: Device text such as \"cpu\", \"cuda:0\", \"metal\".\n"
             "gguf_file: Explicit GGUF file name for repositories with several quantizations.\n"
             "memory_estimate_bytes: Override the auto-summed memory estimate.\n"
             "pool: Target pool label (\"cpu\", \"gpu\" or \"gpu:N\").",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&O::backend_hint>("backend_hint").or_default("None").constructor_only(),
                 attr<&O::revision>("revision").or_default("None").constructor_only(),
                 attr<&O::hf_token>("hf_token").or_default("None").constructor_only(),
                 attr<&O::cache_dir>("cache_dir").or_default("None").constructor_only(),
                 attr<&O::device>("device").or_default("None").constructor_only(),
                 attr<&O::gguf_file>("gguf_file").or_default("None").constructor_only(),
                 attr<&O::memory_estimate_bytes>("memory_estimate_bytes").or_default("None").constructor_only(),
                 attr<&O::pool>("pool").or_default("None").constructor_only()},
  };
  return c;
}

}  // namespace

// The slots sit outside the unnamed namespace because the header declares them extern and its
// `PyConv` specializations name them.
EnumSlot backend_hint_type(&backend_hint_spec);
TypeSlot model_status_type(&record_class_spec<EntryStatus, model_status_class>);
TypeSlot adapter_status_type(&record_class_spec<AdapterRecord, adapter_status_class>);
TypeSlot hf_load_options_type(&record_class_spec<HubLoadOptions, hf_load_options_class>);

Ref model_status_to_py(const EntryStatus& row) {
  // This is positional initialization, so the values must stay in the declaration order of
  // `EntryStatus`. The last one, the adapters, is deliberately empty.
  EntryStatus copy{row.id, row.loaded, row.memory_estimate_bytes, row.pool, {}};
  return wrap(model_status_type.get(), std::make_shared<EntryStatus>(std::move(copy)));
}

Ref adapter_status_to_py(const AdapterRecord& record) {
  return wrap(adapter_status_type.get(), std::make_shared<AdapterRecord>(record));
}

manager::Pool pool_argument(PyObject* label, ArgName where) {
  const std::string text = extract_string(label, where);
  // An empty optional means the text names no pool; it is told apart here so that the message can
  // quote the text.
  std::optional<manager::Pool> pool = manager::parse_pool_label(text);
  if (!pool) {
    // The error is set before the throw, because `throw_python_error` takes no arguments and
    // relies on the one already pending.
    set_error_text(PyExc_ValueError, manager::invalid_pool_label_message(text));
    throw_python_error();
  }
  // Dereferencing is valid only because the branch above leaves by exception.
  return *pool;
}

// The enumeration needs its own call since its slot is an `EnumSlot`, not a `TypeSlot`.
void add_manager_records(PyObject* module) {
  module_add_class(module, model_status_type);
  module_add_class(module, adapter_status_type);
  module_add_enum(module, backend_hint_type);
  module_add_class(module, hf_load_options_type);
}

}  // namespace ploven::py
