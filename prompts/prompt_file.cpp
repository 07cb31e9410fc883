/*
 * Loads and saves lists of templates, choosing YAML or JSON by the path's extension. A load goes
 * from file text through a parser to init(), which fills the cached variables; a save builds the
 * whole document in memory before replace_file touches the disk. The record specs hold the JSON
 * field names and defaults, and write_prompt_json emits the same names in the same order, so a new
 * field has to be added to both.
 */
#include "prompts/prompt_file.h"

#include "platform/codec/json.h"
#include "platform/codec/json_reader.h"
#include "platform/codec/json_writer.h"
#include "platform/codec/read_errors.h"
#include "platform/codec/record.h"
#include "platform/codec/text.h"
#include "prompts/error.h"
#include "prompts/io_text.h"

namespace ploven::prompts {

// The JSON record has no `variables` field, so templates straight from parse_prompt_json have an
// empty cache, and render_text would leave their placeholders as they are until this runs.
void PromptFile::init() {
  for (PromptTemplate& prompt : prompts) prompt.refresh_variables();
}

std::optional<std::string> path_extension(const std::filesystem::path& path) {
  std::string_view text = path.native();
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  const std::size_t slash = text.rfind('/');
  const std::string_view component = slash == std::string_view::npos ? text : text.substr(slash + 1);
  const std::size_t dot = component.rfind('.');
  // ".json" has its last dot at 0, but in ".." it is at 1, hence the separate test. "a." passes
  // and gives an empty extension, which prompt_format then refuses.
  if (dot == std::string_view::npos || dot == 0 || component == "..") return std::nullopt;
  return std::string(component.substr(dot + 1));
}

std::optional<PromptFormat> prompt_format(const std::filesystem::path& path) {
  const auto extension = path_extension(path);
  if (!extension) return std::nullopt;
  if (*extension == "yaml" || *extension == "yml") return PromptFormat::Yaml;
  if (*extension == "json") return PromptFormat::Json;
  return std::nullopt;
}

namespace {

PromptError unsupported_extension(const std::filesystem::path& path) {
  return PromptError::validation("unsupported file extension: " + codec::utf8_lossy(codec::caller_text(path.native())));
}

}  // namespace

PromptFile read_prompt_file(const std::filesystem::path& path) {
  // Read before the extension is checked, so a missing "x.txt" reports the IO error, not the
  // unsupported extension.
  const std::string text = read_text_file(path);
  const auto format = prompt_format(path);
  if (!format) throw unsupported_extension(path);
  PromptFile file = *format == PromptFormat::Yaml ? parse_prompt_yaml(text) : parse_prompt_json(text);
  file.init();
  return file;
}

void write_prompt_file(const std::filesystem::path& path, const PromptFile& file) {
  const auto format = prompt_format(path);
  if (!format) throw unsupported_extension(path);
  replace_file(path, *format == PromptFormat::Yaml ? write_prompt_yaml(file) : write_prompt_json(file));
}

// ---- JSON ----

namespace {

struct ReadRole {
  template <class Source>
  void operator()(Source& in, TemplateRole& out) const {
    static constexpr std::string_view kNames[] = {"system", "user", "assistant"};
    const std::string text = in.read_string("variant identifier");
    const auto role = parse_role(text);
    // The next step dereferences `role`, so it relies on fail not returning.
    if (!role) in.fail(codec::unknown_variant(text, kNames));
    out = *role;
  }
};

struct ReadMetadata {
  template <class Source>
  void operator()(Source& in, std::unordered_map<std::string, std::string>& out) const {
    codec::read_into(in, out);
  }
};

}  // namespace

// The record descriptions, found by the codec's record readers.
const auto& record_spec(std::type_identity<PromptTemplate>) {
  using codec::Presence;
  // Field order matters: a JSON entry may also be an array read by position, so ["g", "1.0",
  // "user", "hi"] fills name, version, role and template, and the last two fields take their
  // defaults. `variables` is not listed, so such a key in a file is ignored.
  static const auto spec = codec::record<PromptTemplate>(
      "struct PromptTemplate", codec::field("name", &PromptTemplate::name),
      codec::field("version", &PromptTemplate::version, Presence::Defaulted),
      codec::field("role", &PromptTemplate::role, Presence::Required, ReadRole{}),
      codec::field("template", &PromptTemplate::text),
      codec::field("description", &PromptTemplate::description, Presence::Defaulted),
      codec::field("metadata", &PromptTemplate::metadata, Presence::Defaulted, ReadMetadata{}));
  return spec;
}

const auto& record_spec(std::type_identity<PromptFile>) {
  static const auto spec = codec::record<PromptFile>("struct PromptFile", codec::field("prompts", &PromptFile::prompts));
  return spec;
}

PromptFile parse_prompt_json(std::string_view text) {
  try {
    return codec::read_json_text<PromptFile>(text);
  } catch (const codec::JsonError& error) {
    throw PromptError::json(error.what());
  }
}

std::string write_prompt_json(const PromptFile& file) {
  codec::JsonWriter out(codec::JsonFormat{.pretty = true});
  out.begin_object().key("prompts").begin_array();
  for (const PromptTemplate& prompt : file.prompts) {
    out.begin_object();
    out.key("name").value(prompt.name);
    out.key("version").value(prompt.version);
    out.key("role").value(role_text(prompt.role));
    out.key("template").value(prompt.text);
    out.key("description");
    // An absent description is written as null and an empty one as "", so the two stay distinct
    // after a reload.
    if (prompt.description) {
      out.value(*prompt.description);
    } else {
      out.null();
    }
    out.key("metadata").begin_object();
    for (const auto& [key, value] : prompt.metadata) out.key(key).value(value);
    out.end_object();
    out.end_object();
  }
  out.end_array().end_object();
  return std::move(out).take();
}

}  // namespace ploven::prompts
