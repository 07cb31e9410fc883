// Prompt files in YAML, through yaml-cpp's event parser and emitter. The parser's events are collected
// into a small tree of our own, so that aliases can be refused (a few aliases can otherwise stand for an
// unbounded amount of text) and a key given twice is seen.

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <sstream>

#include "platform/codec/read_errors.h"
#include "prompts/error.h"
#include "prompts/prompt_file.h"

namespace ploven::prompts {

namespace {

struct Node {
  enum class Kind { Null, Scalar, Sequence, Map } kind = Kind::Null;
  std::string text;             // a scalar's literal text
  YAML::Mark mark;
  std::vector<Node> children;   // sequence items, or map keys and values alternating
};

[[noreturn]] void fail_at(const YAML::Mark& mark, const std::string& message) {
  throw PromptError::yaml(message + " at line " + std::to_string(mark.line + 1) + " column " +
                          std::to_string(mark.column + 1));
}

// Collects one document's events into a Node tree.
class TreeBuilder : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { add(Node{Node::Kind::Null, {}, mark, {}}); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    fail_at(mark, "aliases are not supported in prompt files");
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string& value) override {
    add(Node{Node::Kind::Scalar, value, mark, {}});
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open_.push_back(Node{Node::Kind::Sequence, {}, mark, {}});
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open_.push_back(Node{Node::Kind::Map, {}, mark, {}});
  }
  void OnMapEnd() override { close(); }

  Node take() { return std::move(root_); }

 private:
  void add(Node node) {
    if (open_.empty()) {
      root_ = std::move(node);
    } else {
      open_.back().children.push_back(std::move(node));
    }
  }
  void close() {
    Node node = std::move(open_.back());
    open_.pop_back();
    add(std::move(node));
  }

  std::vector<Node> open_;
  Node root_;
};

std::string found(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return std::string(codec::found::kUnit);
    case Node::Kind::Scalar: return codec::found::string(node.text);
    case Node::Kind::Sequence: return std::string(codec::found::kSequence);
    case Node::Kind::Map: return std::string(codec::found::kMap);
  }
  return {};
}

[[noreturn]] void fail_type(const Node& node, std::string_view expected) {
  fail_at(node.mark, codec::invalid_type(found(node), expected));
}

const std::string& scalar_text(const Node& node) {
  if (node.kind != Node::Kind::Scalar) fail_type(node, "a string");
  return node.text;
}

// Calls visit(key, value) for each entry of a mapping; a key given twice fails.
template <class Visit>
void for_each_entry(const Node& map, std::string_view expected, Visit visit) {
  if (map.kind != Node::Kind::Map) fail_type(map, expected);
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
    const Node& key = map.children[i];
    if (key.kind == Node::Kind::Scalar) {
      for (std::string_view earlier : seen) {
        if (earlier == key.text) fail_at(key.mark, codec::duplicate_field(key.text));
      }
      seen.push_back(key.text);
    }
    visit(key, map.children[i + 1]);
  }
}

PromptTemplate read_entry(const Node& node) {
  PromptTemplate prompt;
  bool has_name = false;
  bool has_role = false;
  bool has_template = false;
  for_each_entry(node, "struct PromptTemplate", [&](const Node& key, const Node& value) {
    if (key.kind != Node::Kind::Scalar) return;
    if (key.text == "name") {
      prompt.name = scalar_text(value);
      has_name = true;
    } else if (key.text == "version") {
      prompt.version = scalar_text(value);
    } else if (key.text == "role") {
      static constexpr std::string_view kRoles[] = {"system", "user", "assistant"};
      const auto role = parse_role(scalar_text(value));
      if (!role) fail_at(value.mark, codec::unknown_variant(value.text, kRoles));
      prompt.role = *role;
      has_role = true;
    } else if (key.text == "template") {
      prompt.text = scalar_text(value);
      has_template = true;
    } else if (key.text == "description") {
      if (value.kind == Node::Kind::Null) {
        prompt.description.reset();
      } else {
        prompt.description = scalar_text(value);
      }
    } else if (key.text == "metadata") {
      for_each_entry(value, "a map", [&](const Node& meta_key, const Node& meta_value) {
        prompt.metadata[scalar_text(meta_key)] = scalar_text(meta_value);
      });
    }
  });
  if (!has_name) fail_at(node.mark, codec::missing_field("name"));
  if (!has_role) fail_at(node.mark, codec::missing_field("role"));
  if (!has_template) fail_at(node.mark, codec::missing_field("template"));
  return prompt;
}

PromptFile read_document(const Node& root) {
  PromptFile file;
  const Node* prompts = nullptr;
  for_each_entry(root, "struct PromptFile", [&](const Node& key, const Node& value) {
    if (key.kind == Node::Kind::Scalar && key.text == "prompts") prompts = &value;
  });
  if (prompts == nullptr) fail_at(root.mark, codec::missing_field("prompts"));
  if (prompts->kind != Node::Kind::Sequence) fail_type(*prompts, "a sequence");
  for (const Node& entry : prompts->children) file.prompts.push_back(read_entry(entry));
  return file;
}

// Whether a plain scalar with this text would read back as something other than a string: null, a
// boolean or a number in YAML 1.1 or 1.2 (quoting more than needed is harmless).
bool reads_as_other_type(const std::string& text) {
  if (text.empty()) return true;
  static const char* const kWords[] = {"~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
                                       "yes", "Yes", "YES", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF",
                                       "y", "Y", "n", "N"};
  for (const char* word : kWords) {
    if (text == word) return true;
  }
  std::string_view rest = text;
  if (rest.front() == '+' || rest.front() == '-') rest.remove_prefix(1);
  if (rest.starts_with(".inf") || rest.starts_with(".Inf") || rest.starts_with(".INF") || rest.starts_with(".nan") ||
      rest.starts_with(".NaN") || rest.starts_with(".NAN") || rest.starts_with("0x") || rest.starts_with("0o") ||
      rest.starts_with("0b")) {
    return true;
  }
  const char* begin = text.c_str();
  char* end = nullptr;
  std::strtod(begin, &end);
  if (end == begin + text.size()) return true;
  // YAML 1.1 also reads digits grouped with underscores and sexagesimal numbers ("1_000", "1:30").
  return !rest.empty() && (std::isdigit(static_cast<unsigned char>(rest.front())) != 0 || rest.front() == '.') &&
         rest.find_first_not_of("0123456789_:.eE+-") == std::string_view::npos;
}

void emit_string(YAML::Emitter& out, const std::string& text) {
  if (reads_as_other_type(text)) out << YAML::DoubleQuoted;
  out << text;
}

}  // namespace

PromptFile parse_prompt_yaml(std::string_view text) {
  std::istringstream input{std::string(text)};
  try {
    YAML::Parser parser(input);
    TreeBuilder builder;
    if (!parser.HandleNextDocument(builder)) throw PromptError::yaml("EOF while parsing a value");
    Node root = builder.take();
    TreeBuilder rest;
    if (parser.HandleNextDocument(rest)) {
      throw PromptError::yaml("deserializing from YAML containing more than one document is not supported");
    }
    return read_document(root);
  } catch (const YAML::Exception& error) {
    fail_at(error.mark, error.msg);
  }
}

std::string write_prompt_yaml(const PromptFile& file) {
  YAML::Emitter out;
  out.SetNullFormat(YAML::LowerNull);
  out << YAML::BeginMap << YAML::Key << "prompts" << YAML::Value << YAML::BeginSeq;
  for (const PromptTemplate& prompt : file.prompts) {
    out << YAML::BeginMap;
    out << YAML::Key << "name" << YAML::Value;
    emit_string(out, prompt.name);
    out << YAML::Key << "version" << YAML::Value;
    emit_string(out, prompt.version);
    out << YAML::Key << "role" << YAML::Value << std::string(role_text(prompt.role));
    out << YAML::Key << "template" << YAML::Value;
    emit_string(out, prompt.text);
    out << YAML::Key << "description" << YAML::Value;
    if (prompt.description) {
      emit_string(out, *prompt.description);
    } else {
      out << YAML::Null;
    }
    out << YAML::Key << "metadata" << YAML::Value << YAML::Flow << YAML::BeginMap;
    for (const auto& [key, value] : prompt.metadata) {
      out << YAML::Key;
      emit_string(out, key);
      out << YAML::Value;
      emit_string(out, value);
    }
    out << YAML::EndMap << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  if (!out.good()) throw PromptError::yaml(out.GetLastError());
  return std::string(out.c_str(), out.size()) + "\n";
}

}  // namespace ploven::prompts
