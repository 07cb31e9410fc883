/*
 * Turns the arguments of a Python `from_path` call into a loaded engine dataset and wraps it in a
 * Python object that can report its length. The three dataset classes share one path: a thin entry
 * function calls `load`, which gets checked settings from `dataset_arguments`, lets the engine
 * read the file and wraps the shared result. The class descriptions come from `dataset_spec`, and
 * the type slots at the end refer to the functions that build them. Failures that are translated
 * here reach Python as ValueError.
 */
#include "python/manager/datasets.h"

#include "python/add_classes.h"
#include "python/argument_checks.h"
#include "python/bind/fastcall_args.h"
#include "python/method_forms.h"
#include "python/registry.h"
#include "training/devices.h"
#include "platform/codec/text.h"

namespace ploven::py {

namespace {

// Sets the Python error first and then throws the C++ exception that carries it, so no caller goes
// on after a failed check. Called from a catch block, it replaces the engine's error with the
// Python one.
[[noreturn]] void value_error(const std::string& message) {
  set_error_text(PyExc_ValueError, message);
  throw_python_error();
}

// The order here fixes the indexes `bound[0]` to `bound[5]` in `dataset_arguments`. A new
// parameter also needs a larger `Bound<6>`, an entry in `dataset_stubs` and a place in the text
// signature. Those marked false may be left out and then arrive as null.
constexpr Param kFromPathParams[] = {{"path"},
                                     {"tokenizer_path"},
                                     {"chat_template", false},
                                     {"max_seq_len", false},
                                     {"device", false},
                                     {"pad_token_id", false}};

// Everything a load needs, owned by value, so nothing points back into the Python arguments once
// the checks are done.
struct DatasetArguments {
  std::string path;
  std::optional<std::string> chat_template;
  training::DatasetSettings settings;
};

/// The checks of `from_path` in their order: conversions, max_seq_len, the tokenizer, its configuration, the
/// device.
DatasetArguments dataset_arguments(const char* class_name, const Signature& signature, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<6> bound = bind<6>(signature, args, nargs, kwnames);
  // Counts None as left out. Only `chat_template` is tested this way; for the other optional
  // parameters just a null entry selects the default, and an explicit None goes to the converter.
  auto given = [](PyObject* value) { return value != nullptr && value != Py_None; };
  DatasetArguments out;
  out.path = extract_string(bound[0], {nullptr, "path"});
  const std::string tokenizer_path = extract_string(bound[1], {nullptr, "tokenizer_path"});
  if (given(bound[2])) out.chat_template = extract_string(bound[2], {nullptr, "chat_template"});
  // The default 2048 is repeated in PLOVEN_FROM_PATH_SIGNATURE, as is the 0 of `pad_token_id`;
  // change both places together.
  out.settings.max_seq_len = bound[3] != nullptr ? u64_argument(bound[3], "max_seq_len") : 2048;
  const std::string device = bound[4] != nullptr ? extract_string(bound[4], {nullptr, "device"}) : "cpu";
  out.settings.pad_token_id = bound[5] != nullptr ? u32_argument(bound[5], "pad_token_id") : 0;
  // Comes before any file is opened: a call with `max_seq_len=0` and a missing tokenizer file
  // reports the length, not the file.
  if (out.settings.max_seq_len == 0) value_error(std::string(class_name) + ".max_seq_len must be > 0");
  try {
    out.settings.tokenizer = std::make_shared<const local::tokenizer::Tokenizer>(
        local::tokenizer::Tokenizer::from_file(tokenizer_path));
  } catch (const std::exception& error) {
    value_error("failed to load tokenizer from " + codec::caller_text(tokenizer_path) + ": " + error.what());
  }
  // Only a TrainError is translated here; any other exception passes through unchanged. The
  // message has the same "load failed" form as one from reading the dataset itself.
  try {
    out.settings.chat_tokens = training::chat_tokens_beside(tokenizer_path);
  } catch (const training::TrainError& error) {
    value_error(std::string(class_name) + " load failed: " + error.what());
  }
  // The device name is parsed last, so with a bad tokenizer path and a bad device the caller sees
  // the tokenizer error.
  try {
    out.settings.device = training::parse_dataset_device(device);
  } catch (const training::DeviceError& error) {
    value_error(error.what());
  }
  return out;
}

// `Value` is the struct kept in the Python object, `Dataset` the engine class that reads the file,
// and `Slot` the Python type of the result; the three must belong together. `class_name` serves
// only the error messages.
template <class Value, class Dataset, TypeSlot& Slot>
Ref load(const char* class_name, const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
         PyObject* kwnames) {
  DatasetArguments arguments = dataset_arguments(class_name, signature, args, nargs, kwnames);
  std::shared_ptr<const Dataset> dataset;
  try {
    // Only the settings are moved out; the path and the template are separate members and remain
    // intact for the same call.
    dataset = Dataset::from_path(arguments.path, std::move(arguments.settings), arguments.chat_template);
  } catch (const training::TrainError& error) {
    value_error(std::string(class_name) + " load failed: " + error.what());
  }
  return wrap(Slot.get(), std::make_shared<Value>(Value{std::move(dataset)}));
}

// Shared by all three classes, since their `from_path` methods take the same parameters.
constexpr Signature kSftSignature("from_path", kFromPathParams);

Ref sft_from_path(PyObject* /*cls*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return load<JsonlDatasetValue, training::JsonlDataset, jsonl_dataset_type>("JsonlDataset", kSftSignature, args, nargs,
                                                                              kwnames);
}
Ref rated_from_path(PyObject* /*cls*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return load<RatedJsonlDatasetValue, training::RatedJsonlDataset, rated_jsonl_dataset_type>(
      "RatedJsonlDataset", kSftSignature, args, nargs, kwnames);
}
Ref preference_from_path(PyObject* /*cls*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return load<PreferenceJsonlDatasetValue, training::PreferenceJsonlDataset, preference_jsonl_dataset_type>(
      "PreferenceJsonlDataset", kSftSignature, args, nargs, kwnames);
}

// Backs Python's `len()`. An exception inside `guarded` becomes the result -1, which the length
// protocol reads as an error, never as a size.
template <class Value, TypeSlot& Slot>
Py_ssize_t dataset_len(PyObject* self) {
  return guarded(
      [&] {
        Instance<Value>& instance = expect_instance<Value>(self, Slot.get(), {nullptr, "self"});
        return static_cast<Py_ssize_t>(instance.value->dataset->len());
      },
      Py_ssize_t{-1});
}

stub::Records dataset_stubs(const char* class_name, const char* len_doc) {
  using namespace stub;
  return {method("from_path",
                 {{"path", str()},
                  {"tokenizer_path", str()},
                  {"chat_template", optional(str())},
                  {"max_seq_len", integer()},
                  {"device", str()},
                  {"pad_token_id", integer()}},
                 own(class_name)),
          method("__len__", {}, integer(), len_doc)};
}

// Placed before each docstring by literal concatenation. CPython takes the text up to the `--`
// line as the method's signature and shows only the rest as its documentation, so the separator
// and the blank line must stay exact.
#define PLOVEN_FROM_PATH_SIGNATURE \
  "from_path(path, tokenizer_path, chat_template=None, max_seq_len=2048, device=..., pad_token_id=0)\n--\n\n"

template <class Value, TypeSlot& Slot, Ref (*FromPath)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
ClassSpec dataset_spec(const char* name, const char* doc, const char* from_path_doc, const char* len_doc) {
  ClassSpec s = instance_spec<Value>(name, doc);
  s.slots.push_back({Py_mp_length, reinterpret_cast<void*>(&dataset_len<Value, Slot>)});
  // Assignment, not an append: the list then holds `from_path` alone, and the stub records on the
  // next line are replaced in the same way.
  s.methods = {static_method<FromPath>("from_path", from_path_doc)};
  s.stub = dataset_stubs(name, len_doc);
  return s;
}

// The spec is a function-local static, built on the first call and kept afterwards, so the
// returned reference stays valid. The other two spec functions work alike.
const ClassSpec& jsonl_spec() {
  static const ClassSpec spec = dataset_spec<JsonlDatasetValue, jsonl_dataset_type, sft_from_path>(
      "JsonlDataset",
      "JSONL-backed training dataset.\n\n"
      "Each line of the input file must deserialize to either\n"
      "``{\"messages\": [{\"role\": ..., \"content\": ...}, ...]}`` (OpenAI shape)\n"
      "or ``{\"prompt\": \"...\", \"completion\": \"...\"}`` (legacy SFT).",
      PLOVEN_FROM_PATH_SIGNATURE
      "Load a JSONL training file using the tokenizer at ``tokenizer_path``.\n\n"
                      "Args:\n"
                      "    path: the JSONL file.\n"
                      "    tokenizer_path: a Hugging Face ``tokenizer.json``.\n"
                      "    chat_template: the Jinja chat template (required for messages rows); it\n"
                      "        sees ``bos_token`` and ``eos_token`` as the ``tokenizer_config.json``\n"
                      "        beside the tokenizer names them.\n"
                      "    max_seq_len: the longest tokenized example (must be > 0).\n"
                      "    device: where batch tensors are made (\"cpu\").\n"
                      "    pad_token_id: the token id of padded positions.",
      "Number of examples in the dataset.");
  return spec;
}

const ClassSpec& rated_spec() {
  static const ClassSpec spec = dataset_spec<RatedJsonlDatasetValue, rated_jsonl_dataset_type, rated_from_path>(
      "RatedJsonlDataset",
      "JSONL-backed rated single-completion dataset for KTO.\n\n"
      "Each line of the input file must deserialize to either\n"
      "``{\"prompt\": \"...\", \"completion\": \"...\", \"label\": true|false}`` or\n"
      "``{\"messages\": [...], \"completion\": \"...\", \"label\": ...}`` (the\n"
      "latter requires ``chat_template``).",
      PLOVEN_FROM_PATH_SIGNATURE
      "Load a rated JSONL file using the tokenizer at ``tokenizer_path``.\n\n"
                      "Args mirror :meth:`JsonlDataset.from_path`.",
      "Number of rated examples in the dataset.");
  return spec;
}

const ClassSpec& preference_spec() {
  static const ClassSpec spec =
      dataset_spec<PreferenceJsonlDatasetValue, preference_jsonl_dataset_type, preference_from_path>(
          "PreferenceJsonlDataset",
          "JSONL-backed preference-pair dataset for DPO / ORPO / SimPO.\n\n"
          "Each line of the input file must deserialize to either\n"
          "``{\"prompt\": \"...\", \"chosen\": \"...\", \"rejected\": \"...\"}`` or\n"
          "``{\"messages\": [{\"role\": ..., \"content\": ...}, ...], \"chosen\": \"...\",\n"
          "\"rejected\": \"...\"}`` (the latter requires ``chat_template``).",
          PLOVEN_FROM_PATH_SIGNATURE
      "Load a preference JSONL file using the tokenizer at ``tokenizer_path``.\n\n"
                          "Args mirror :meth:`JsonlDataset.from_path`.",
          "Number of preference examples in the dataset.");
  return spec;
}

}  // namespace

TypeSlot jsonl_dataset_type(&jsonl_spec);
TypeSlot rated_jsonl_dataset_type(&rated_spec);
TypeSlot preference_jsonl_dataset_type(&preference_spec);

void add_training_dataset_classes(PyObject* module) {
  // The preference class goes before the rated one here, unlike in the declarations above.
  module_add_classes(module, {&jsonl_dataset_type, &preference_jsonl_dataset_type, &rated_jsonl_dataset_type});
}

}  // namespace ploven::py
