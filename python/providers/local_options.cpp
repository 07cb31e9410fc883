// The local language-model and embedding options, and the `Device` and `Quantization` enumerations.
// `OmniengineOptions` takes members of both in its constructor and stores their texts; its attributes,
// like those of the other records, take and give texts.

#include <optional>
#include <string_view>
#include <vector>

#include "llm/types/device.h"
#include "python/providers/options.h"

namespace ploven::py {

namespace {

using llm::LocalModelOptions;

// Builds the descriptions from which Python gets the local model options classes and two
// enumerations. Each description sits in a function-local static, so it is built once, on the
// first call, and the returned reference stays valid afterwards. The slots at the end take these
// functions, or `record_class_spec` instantiated with them, and not finished descriptions. In
// between are converters that turn enumeration members into the texts the options structs store,
// and a helper that merges a class's own fields into the fields of the shared `LocalModelOptions`
// base. The numbers given to the enumeration members are cast directly to C++ enumerations by
// those converters, so both sides have to stay in step.
const EnumSpec& device_spec() {
  static const EnumSpec spec{"Device",
                             "Hardware device selection for compute backends.\n\n"
                             "Example:\n```text\n >>> Device.Cpu\n >>> Device.Metal\n >>> Device.Cuda\n```",
                             {{"Cpu", 0}, {"Cuda", 1}, {"Metal", 2}, {"Vulkan", 3}, {"Rocm", 4}},
                             true};
  return spec;
}

// The numbers are what `QuantizationTextConv` casts to `llm::Quantization`, so a member added or
// moved here needs the same value there. For example, `Q4KM` is 7 and has to meet the C++
// enumerator with value 7, or another format's text would be stored without any error.
const EnumSpec& quantization_spec() {
  static const EnumSpec spec{
      "Quantization",
      "Model quantization format.\n\n"
      "Covers IEEE floating-point formats, GGML k-quant levels, and the two\n"
      "most popular GPU quantization schemes (GPTQ, AWQ).\n\n"
      "Example:\n```text\n >>> opts = OmniengineOptions(\"my-org/model\", quantization=Quantization.Q4KM)\n```",
      {{"F32", 0},
       {"F16", 1},
       {"BF16", 2},
       {"Q8_0", 3},
       {"Q6K", 4},
       {"Q5KM", 5},
       {"Q5KS", 6},
       {"Q4KM", 7},
       {"Q4KS", 8},
       {"Q3KM", 9},
       {"Q2K", 10},
       {"Gptq4Bit", 11},
       {"Awq4Bit", 12}},
      true};
  return spec;
}

/// A `Device` member given to a constructor, stored as the text of that device with index 0.
struct DeviceTextConv {
  // None becomes an empty optional, so an omitted device stays distinct from an explicit
  // `Device.Cpu`, which has the value 0.
  static std::optional<std::string> from_py(PyObject* value, ArgName where) {
    if (value == Py_None) return std::nullopt;
    // The cast checks nothing by itself. It relies on `value_of` giving one of the numbers listed
    // in `device_spec`, and on those numbers matching `llm::Device::Kind`.
    const auto kind = static_cast<llm::Device::Kind>(device_type.value_of(value, where));
    return llm::Device{kind, 0, {}}.to_string();
  }
  // Type shown for the constructor argument only. There is no `stub_value` here, because this
  // converter never reads the member back; the attribute itself stays a text.
  static stub::Type stub_argument() { return stub::optional(stub::own("Device")); }
};

/// A `Quantization` member given to a constructor, stored as its text ("q4_k_m").
struct QuantizationTextConv {
  // Works like `DeviceTextConv`: None gives an empty optional, and a member goes from its number
  // to the C++ enumerator and then to text. The text is copied into a `std::string` that the
  // options record owns.
  static std::optional<std::string> from_py(PyObject* value, ArgName where) {
    if (value == Py_None) return std::nullopt;
    const auto quantization = static_cast<llm::Quantization>(quantization_type.value_of(value, where));
    return std::string(llm::quantization_text(quantization));
  }
  static stub::Type stub_argument() { return stub::optional(stub::own("Quantization")); }
};

/// An optional text that Python always gives and reads as a str (None is refused).
struct RequiredTextConv {
  // There is no None branch as in the two converters above, so None reaches `extract_string` like
  // any other value. This is what makes the field required although the C++ member is an optional.
  static std::optional<std::string> from_py(PyObject* value, ArgName where) { return extract_string(value, where); }
  // The member can still be empty when the record was filled from C++. That case reads as None
  // instead of dereferencing an empty optional.
  static Ref to_py(const std::optional<std::string>& value) { return value ? to_python(*value) : none(); }
  static stub::Type stub_argument() { return stub::str(); }
  static stub::Type stub_value() { return stub::str(); }
};

/// A field of a language model's options placed before the base field named `before`.
template <class O>
struct FieldBefore {
  // Compared with the Python name of a base field, not with the C++ member's name. For the first
  // base field this is the `model_name` passed to `local_model_fields`, such as "model_path".
  const char* before;
  FieldDef<O> field;
};

/// The fields of the `LocalModelOptions` base of a language model's options (`O::base`), each settable to
/// None: the model (under `model_name`), tokenizer repository, device, quantization, context length and
/// cache directory, with the class's own fields placed among them and `last`, if any, at the end.
template <class O>
std::vector<FieldDef<O>> local_model_fields(const char* model_name, std::vector<FieldBefore<O>> own,
                                            std::optional<FieldDef<O>> last = std::nullopt) {
  using L = LocalModelOptions;
  // The order of this list is the order of the resulting fields. Only the first name varies: the
  // same `model_id` member appears as "model_path" in one class and as "model_id" in another.
  const std::vector<FieldDef<O>> base = {
      attr<&O::base, &L::model_id>(model_name),          attr<&O::base, &L::tokenizer_repo>("tokenizer_repo"),
      attr<&O::base, &L::device>("device"),              attr<&O::base, &L::quantization>("quantization"),
      attr<&O::base, &L::context_length>("context_length"), attr<&O::base, &L::cache_dir>("cache_dir")};
  std::vector<FieldDef<O>> fields;
  // Merges in one pass. With `n_gpu_layers` placed before "cache_dir", the result is model_path,
  // tokenizer_repo, device, quantization, context_length, n_gpu_layers, cache_dir, and then
  // `last`.
  for (const FieldDef<O>& field : base) {
    // Entries naming the same base field keep their order in `own`. An entry whose `before`
    // matches no base field is dropped silently, so a misspelt name makes the field vanish from
    // the Python class.
    for (FieldBefore<O>& placed : own) {
      // Wrapping `before` in a `string_view` compares the characters; two plain C strings would be
      // compared by address. The move is sound because the base names differ, so an entry matches
      // at most once.
      if (std::string_view(placed.before) == field.name) fields.push_back(std::move(placed.field));
    }
    // Only base fields get `optional_setting` here. Fields in `own` and `last` are added as they
    // come, so the caller has to apply it to them, as both callers do for the fields they pass.
    fields.push_back(field.optional_setting());
  }
  if (last) fields.push_back(std::move(*last));
  return fields;
}

// The C++ member `model_id` is shown as `model_path` in the field list and in the repr, and the
// two names have to be changed together. `device` and `quantization` have no constructor converter
// here, so the constructor does not go through `DeviceTextConv` or `QuantizationTextConv`.
const RecordClass<llm::LlamaCppOptions>& llama_cpp_options_class() {
  using O = llm::LlamaCppOptions;
  using L = LocalModelOptions;
  static const RecordClass<O> c{
      .name = "LlamaCppOptions",
      .value_name = "value",
      .doc = "Options for the local llama.cpp LLM backend.\n\n"
             "Example:\n```text\n"
             " >>> opts = LlamaCppOptions(model_path=\"/models/llama-3.2-1b-q4_k_m.gguf\")\n"
             " >>> provider = LlamaCppProvider(options=opts)\n```",
      .construct = Construct::KeywordOnly,
      .fields = local_model_fields<O>(
          "model_path", {{"cache_dir", attr<&O::n_gpu_layers>("n_gpu_layers").optional_setting()}},
          list_attr<&O::base, &L::initial_adapters>(
              "initial_adapters",
              "Paths of llama.cpp LoRA adapter files mounted, in order and each once, right after every "
              "fresh load of the model (None: none).")
              .optional_setting()),
      .repr = {repr_of<&O::base, &L::model_id>("model_path"), repr_of<&O::base, &L::device>("device")},
  };
  return c;
}

// `revision` belongs to the shared base but is not among the common fields, so it is added here,
// between quantization and context_length. No `last` field is passed, which leaves cache_dir at
// the end.
const RecordClass<llm::TensorkitLlmOptions>& tensorkit_llm_options_class() {
  using O = llm::TensorkitLlmOptions;
  using L = LocalModelOptions;
  static const RecordClass<O> c{
      .name = "TensorkitLlmOptions",
      .value_name = "value",
      .doc = "Options for the local tensorkit LLM backend.\n\n"
             "Example:\n```text\n"
             " >>> opts = TensorkitLlmOptions(model_id=\"meta-llama/Llama-3.2-1B\")\n"
             " >>> provider = TensorkitLlmProvider(options=opts)\n```",
      .construct = Construct::KeywordOnly,
      .fields = local_model_fields<O>(
          "model_id", {{"context_length", attr<&O::base, &L::revision>("revision").optional_setting()}}),
      .repr = {repr_of<&O::base, &L::model_id>("model_id"), repr_of<&O::base, &L::device>("device")},
  };
  return c;
}

// Lists its fields directly, since they differ from `local_model_fields` in order (quantization
// before device) and in `model_id`, which uses `RequiredTextConv`. The `constructed_by` calls
// affect construction only: `quantization=Quantization.Q4KM` is stored as "q4_k_m", and the
// attribute then reads and accepts texts. Each call names both a setter and a stub type, and these
// should come from the same converter, or the published signature would not match what the
// constructor accepts.
const RecordClass<llm::OmniengineOptions>& omniengine_options_class() {
  using O = llm::OmniengineOptions;
  using L = LocalModelOptions;
  static const RecordClass<O> c{
      .name = "OmniengineOptions",
      .value_name = "value",
      .doc = "Options for the local omniengine LLM backend.\n\n"
             "The ``model_id`` argument is required (HuggingFace model ID or local\n"
             "path to a GGUF file). All other arguments are optional.\n\n"
             "Example:\n```text\n"
             " >>> opts = OmniengineOptions(\"mistralai/Mistral-7B-Instruct-v0.3\")\n"
             " >>> model = Model.omniengine(options=opts)\n```",
      .construct = Construct::RequiredPositional,
      .fields = {attr_as<RequiredTextConv, &O::base, &L::model_id>("model_id").writable(),
                 attr<&O::base, &L::tokenizer_repo>("tokenizer_repo").optional_setting(),
                 attr<&O::base, &L::quantization>("quantization").optional_setting()
                     .constructed_by(&set_member_as<QuantizationTextConv, &O::base, &L::quantization>,
                                     QuantizationTextConv::stub_argument()),
                 attr<&O::base, &L::device>("device").optional_setting()
                     .constructed_by(&set_member_as<DeviceTextConv, &O::base, &L::device>, DeviceTextConv::stub_argument()),
                 attr<&O::base, &L::context_length>("context_length").optional_setting(),
                 attr<&O::max_batch_size>("max_batch_size").optional_setting(),
                 attr<&O::chat_template>("chat_template").optional_setting(),
                 attr<&O::base, &L::cache_dir>("cache_dir").optional_setting()},
      .repr = {repr_of<&O::base, &L::model_id>("model_id"), repr_of<&O::base, &L::quantization>("quantization"),
               repr_of<&O::base, &L::device>("device")},
  };
  return c;
}

// These options do not use the `LocalModelOptions` base: the members are taken from the struct
// itself, so a field added to that base does not appear here. `device` is a plain optional
// setting, without the enumeration converter.
const RecordClass<llm::TensorkitEmbedOptions>& tensorkit_embed_options_class() {
  using O = llm::TensorkitEmbedOptions;
  static const RecordClass<O> c{
      .name = "TensorkitEmbedOptions",
      .value_name = "value",
      .doc = "Options for the local tensorkit embedding backend.\n\n"
             "Example:\n```text\n"
             " >>> opts = TensorkitEmbedOptions(model_id=\"BAAI/bge-small-en-v1.5\")\n"
             " >>> model = TensorkitEmbedModel(options=opts)\n```",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&O::model_id>("model_id").optional_setting(), attr<&O::device>("device").optional_setting(),
                 attr<&O::revision>("revision").optional_setting(), attr<&O::cache_dir>("cache_dir").optional_setting()},
      .repr = {repr_of<&O::model_id>("model_id"), repr_of<&O::device>("device")},
  };
  return c;
}

// The three classes over the ONNX embedding record differ in name, docstring and repr only.
RecordClass<llm::EmbedOptions> onnx_embed_class(const char* name, const char* doc,
                                                std::vector<ReprPart<llm::EmbedOptions>> repr) {
  using O = llm::EmbedOptions;
  // Builds a new record on each call. The callers keep the result in their own static, so each of
  // the three Python classes has a separate description, while a field added here appears in all
  // three.
  return {.name = name,
          .value_name = "value",
          .doc = doc,
          .construct = Construct::KeywordOnly,
          .fields = {attr<&O::model_name>("model_name").optional_setting(),
                     attr<&O::cache_dir>("cache_dir").optional_setting(),
                     attr<&O::max_batch_size>("max_batch_size").optional_setting(),
                     attr<&O::show_download_progress>("show_download_progress").optional_setting()},
          .repr = std::move(repr)};
}

// The only one of the three ONNX records whose repr also shows `cache_dir`.
const RecordClass<llm::EmbedOptions>& embed_options_class() {
  using O = llm::EmbedOptions;
  static const RecordClass<O> c = onnx_embed_class(
      "EmbedOptions",
      "Options for the local embedding backend.\n\n"
      "Example:\n```text\n >>> opts = EmbedOptions(model_name=\"BGESmallENV15\")\n"
      " >>> model = EmbeddingModel.local(options=opts)\n```",
      {repr_of<&O::model_name>("model_name"), repr_of<&O::cache_dir>("cache_dir")});
  return c;
}

// Shares its C++ type with `EmbedOptions` and `OnnxInterpOptions`, so the C++ value alone does not
// tell which Python class it came from.
const RecordClass<llm::EmbedOptions>& onnx_embed_options_class() {
  static const RecordClass<llm::EmbedOptions> c = onnx_embed_class(
      "OnnxEmbedOptions",
      "Options for the local onnxembed (ONNX Runtime) embedding backend.\n\n"
      "Mirrors `EmbedOptions`; available only where the prebuilt ONNX Runtime\n"
      "libraries can be linked.\n\n"
      "Example:\n```text\n >>> opts = OnnxEmbedOptions(model_name=\"BGESmallENV15\")\n"
      " >>> model = OnnxEmbedModel(options=opts)\n```",
      {repr_of<&llm::EmbedOptions::model_name>("model_name")});
  return c;
}

const RecordClass<llm::EmbedOptions>& onnx_interp_options_class() {
  static const RecordClass<llm::EmbedOptions> c = onnx_embed_class(
      "OnnxInterpOptions",
      "Options for the local ONNX-interpreter embedding backend.\n\n"
      "Mirrors `OnnxEmbedOptions`; available also where the ONNX Runtime\n"
      "libraries are not.\n\n"
      "Example:\n```text\n >>> opts = OnnxInterpOptions(model_name=\"BGESmallENV15\")\n"
      " >>> model = OnnxInterpEmbedModel(options=opts)\n```",
      {repr_of<&llm::EmbedOptions::model_name>("model_name")});
  return c;
}

}  // namespace

// This slot and the next are used by the converters above, which call `value_of` on them to turn a
// Python member into its number.
EnumSlot device_type(&device_spec);
EnumSlot quantization_type(&quantization_spec);
TypeSlot llama_cpp_options_type(&record_class_spec<llm::LlamaCppOptions, llama_cpp_options_class>);
TypeSlot tensorkit_llm_options_type(&record_class_spec<llm::TensorkitLlmOptions, tensorkit_llm_options_class>);
TypeSlot omniengine_options_type(&record_class_spec<llm::OmniengineOptions, omniengine_options_class>);
TypeSlot tensorkit_embed_options_type(&record_class_spec<llm::TensorkitEmbedOptions, tensorkit_embed_options_class>);
// This slot and the two after it use the same C++ type, so the class function given as second
// template argument is what makes them three different specs. Passing the wrong function would
// still compile and would publish one class twice.
TypeSlot embed_options_type(&record_class_spec<llm::EmbedOptions, embed_options_class>);
TypeSlot onnx_embed_options_type(&record_class_spec<llm::EmbedOptions, onnx_embed_options_class>);
TypeSlot onnx_interp_options_type(&record_class_spec<llm::EmbedOptions, onnx_interp_options_class>);

}  // namespace ploven::py
