/*
 * Tests templates, the registry and prompt files through their public functions, with the file
 * tests working on real files in temporary directories. Failures are compared as text:
 * error_text() runs an action and returns the PromptError's message, so the wording and the
 * positions in it are part of what is checked. named() and sample_registry() supply the templates,
 * and expect_same() compares two registries after a write and a read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "prompts/error.h"
#include "prompts/prompt_file.h"
#include "prompts/registry.h"
#include "prompts/template.h"
#include "platform/testing/forked_child.h"
#include "platform/testing/temp_dir.h"

namespace ploven::prompts {
namespace {

namespace fs = std::filesystem;

// Catches PromptError alone; another exception type leaves the helper and fails the test. "no
// error" stands for success, so one string comparison covers both outcomes.
std::string error_text(auto&& action) {
  try {
    action();
  } catch (const PromptError& error) {
    return error.what();
  }
  return "no error";
}

using test_support::TempDir;

// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty string, so
// the caller's comparison is what fails.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Template, VariablesAreSortedByBytesWithoutDuplicates) {
  struct Case {
    const char* text;
    std::vector<std::string> variables;
  };
  // "Name" precedes "name" because N (0x4E) is below n (0x6E). A space, an empty name or a hyphen
  // prevents a match, so the fourth case finds nothing. In "{{{a}}}" the match starts at the
  // second brace. The accented and CJK names show that combining marks and non-ASCII letters count
  // as word characters.
  const Case cases[] = {
      {"Hello {{name}}!", {"name"}},
      {"{{b}} {{a}} {{b}}", {"a", "b"}},
      {"{{Name}} {{name}}", {"Name", "name"}},
      {"{{ name }} {{}} {{first-name}} {name}", {}},
      {"{{{a}}}", {"a"}},
      {"{{na\u00efve}} {{\u540d\u524d}} {{x_1}} {{a\u0301}}", {"a\u0301", "na\u00efve", "x_1", "\u540d\u524d"}},
      {"{{ab}}{{a}}", {"a", "ab"}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_variables(c.text), c.variables) << c.text;
}

TEST(Template, RenderSubstitutesInSortedVariableOrder) {
  struct Case {
    const char* text;
    Variables values;
    const char* rendered;
  };
  // The fourth case shows the limit of substitution: the pass for a gives "A {{b}}", the pass for
  // b then inserts "{{a}}", and as a's turn is over the result stays "A {{a}}". Values without a
  // placeholder are ignored, and "{{ name }}" is ordinary text that needs no value.
  const Case cases[] = {
      {"Hello {{name}}!", {{"name", "Alice"}}, "Hello Alice!"},
      {"{{b}} {{a}} {{b}}", {{"a", "1"}, {"b", "2"}}, "2 1 2"},
      {"{{a}} {{b}}", {{"a", "{{b}}"}, {"b", "B"}}, "B B"},
      {"{{a}} {{b}}", {{"a", "A"}, {"b", "{{a}}"}}, "A {{a}}"},
      {"[{{x}}]", {{"x", ""}}, "[]"},
      {"{{ name }}", {}, "{{ name }}"},
      {"{{{a}}}", {{"a", "x"}}, "{x}"},
      {"plain", {{"unused", "1"}}, "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(PromptTemplate(c.text, TemplateRole::User).render_text(c.values), c.rendered);
}

TEST(Template, MissingVariableNamesTheSmallestMissingOne) {
  // y comes first in the text but x first in the sorted cache, so x is reported whether or not y
  // has a value; y is named only once x has one.
  PromptTemplate prompt("{{y}} {{x}}", TemplateRole::User, "greet");
  EXPECT_EQ(error_text([&] { prompt.render_text({}); }), "missing variable 'x' in template 'greet'");
  EXPECT_EQ(error_text([&] { prompt.render_text({{"y", "1"}}); }), "missing variable 'x' in template 'greet'");
  EXPECT_EQ(error_text([&] { prompt.render_text({{"x", "1"}}); }), "missing variable 'y' in template 'greet'");
}

TEST(Template, ConstructorDefaults) {
  const PromptTemplate prompt("x", TemplateRole::System);
  EXPECT_EQ(prompt.name, "unnamed");
  EXPECT_EQ(prompt.version, "1.0");
  EXPECT_FALSE(prompt.description.has_value());
  EXPECT_TRUE(prompt.metadata.empty());
  // An empty string counts as a given version, so the default "1.0" does not replace it.
  EXPECT_EQ(PromptTemplate("x", TemplateRole::User, "", std::nullopt, "").version, "");
}

// The default text has no placeholders, for tests that care only about names and versions.
PromptTemplate named(const std::string& name, const std::string& version, const std::string& text = "t") {
  return PromptTemplate(text, TemplateRole::User, name, std::nullopt, version);
}

TEST(Registry, LatestVersionIsTheLastByBytes) {
  PromptRegistry registry;
  for (const char* version : {"1.0", "2.0", "1.5"}) registry.insert(named("greet", version));
  EXPECT_EQ(registry.latest("greet")->version, "2.0");
  // Versions compare as text, not as numbers: "1.10" and "1.9" first differ at the third
  // character, where '1' is below '9', so "1.9" is the latest.
  PromptRegistry text_order;
  text_order.insert(named("g", "1.9"));
  text_order.insert(named("g", "1.10"));
  EXPECT_EQ(text_order.latest("g")->version, "1.9");
  // Same name and version as a stored template, so this replaces it; the changed text is what
  // shows it.
  registry.insert(named("greet", "2.0", "replaced"));
  EXPECT_EQ(registry.latest("greet")->text, "replaced");
  EXPECT_EQ(registry.latest("missing"), nullptr);
  EXPECT_EQ(error_text([&] { registry.latest_or_throw("x"); }), "prompt 'x' not found");
  registry.insert(named("b", "1"));
  registry.insert(named("a", "1"));
  registry.insert(named("B", "1"));
  // Byte order puts capitals first: B is 0x42 and a is 0x61.
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"B", "a", "b", "greet"}));
  // Counts names, not templates: "greet" has three versions but adds one.
  EXPECT_EQ(registry.size(), 4u);
}

// Holds values that are hard to write and read back: quotes, a backslash, a tab, a control
// character and non-ASCII text, plus strings such as "null", "true", "010" and "yes" that could be
// taken for other types in YAML if left unquoted.
PromptRegistry sample_registry() {
  PromptRegistry registry;
  registry.insert(named("b", "1.0", "Hi {{who}}"));
  // The space after \x01 is needed: a hex escape takes in all hex digits that follow, so it would
  // otherwise swallow the letters c, a and f.
  PromptTemplate with_everything("line1\nline2 \"quoted\" \\ \t\x01 caf\u00e9 {{x}}", TemplateRole::Assistant, "a",
                                 "a description", "2.0");
  with_everything.metadata = {{"owner", "team"}, {"1.0", "yes"}};
  registry.insert(with_everything);
  // Version "1.0" of "a" is added after "2.0", so the registry has to sort it in front. Its
  // description is empty but present, which must not turn into an absent one.
  registry.insert(PromptTemplate("null", TemplateRole::System, "a", std::string(""), "1.0"));
  registry.insert(named("true", "010"));
  return registry;
}

void expect_same(const PromptRegistry& a, const PromptRegistry& b) {
  // ASSERT leaves this helper when the names differ, so the loop does not dereference a null
  // latest() from `b`. The comparison below covers the latest version of each name.
  ASSERT_EQ(a.names(), b.names());
  for (const auto& name : a.names()) {
    const PromptTemplate& x = *a.latest(name);
    const PromptTemplate& y = *b.latest(name);
    EXPECT_EQ(x.name, y.name);
    EXPECT_EQ(x.version, y.version);
    EXPECT_EQ(x.role, y.role);
    EXPECT_EQ(x.text, y.text);
    EXPECT_EQ(x.description, y.description);
    EXPECT_EQ(x.metadata, y.metadata);
    // The JSON form does not store variables, so equality here depends on their being recomputed
    // after the read.
    EXPECT_EQ(x.variables, y.variables);
  }
}

// The parameter is the file extension, which selects the format for both the write and the read.
class RoundTrip : public testing::TestWithParam<std::string> {};

TEST_P(RoundTrip, WrittenFilesReadBackTheSameTemplates) {
  TempDir dir;
  const PromptRegistry registry = sample_registry();
  const fs::path path = dir.path() / ("prompts." + GetParam());
  registry.to_file(path);
  const PromptRegistry back = PromptRegistry::from_file(path);
  expect_same(registry, back);
  EXPECT_EQ(back.latest("a")->version, "2.0");
  // Writes an empty registry over the file just read: the old templates must be gone, and an empty
  // list must load without an error.
  PromptRegistry().to_file(path);
  EXPECT_EQ(PromptRegistry::from_file(path).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, testing::Values("yaml", "yml", "json"));

TEST(PromptFiles, JsonLayoutIsSortedPrettyAndEndsWithTheBrace) {
  TempDir dir;
  PromptRegistry registry;
  // Inserted out of order on purpose, so that the sorted output cannot come from the insertion
  // order.
  registry.insert(named("b", "1.0"));
  registry.insert(named("a", "2.0"));
  registry.insert(named("a", "1.0"));
  registry.to_file(dir.path() / "p.json");
  const std::string text = read(dir.path() / "p.json");
  // 66 is the length of the expected prefix; a change to the literal needs the count changed with
  // it.
  EXPECT_EQ(text.substr(0, 66), "{\n  \"prompts\": [\n    {\n      \"name\": \"a\",\n      \"version\": \"1.0\",\n");
  // find() returns the first occurrence, which is the "1.0" of "a"; the later one belongs to "b".
  EXPECT_LT(text.find("\"version\": \"1.0\""), text.find("\"version\": \"2.0\""));
  EXPECT_LT(text.find("\"version\": \"2.0\""), text.find("\"name\": \"b\""));
  EXPECT_NE(text.find("\"description\": null,\n      \"metadata\": {}"), std::string::npos);
  // The text ends at the closing brace, with no newline after it.
  EXPECT_TRUE(text.ends_with("]\n}"));
}

TEST(PromptFiles, YamlQuotesStringsThatWouldReadAsOtherTypes) {
  // Unquoted, true and 1.0 would read as a boolean and a number under YAML's usual rules, so they
  // need quotes, while "plain text" is written without them.
  const std::string text = write_prompt_yaml(PromptFile{{named("true", "1.0", "plain text")}});
  EXPECT_NE(text.find("name: \"true\""), std::string::npos) << text;
  EXPECT_NE(text.find("version: \"1.0\""), std::string::npos) << text;
  EXPECT_NE(text.find("template: plain text"), std::string::npos) << text;
  EXPECT_NE(text.find("description: null"), std::string::npos) << text;
  EXPECT_NE(text.find("metadata: {}"), std::string::npos) << text;
}

TEST(PromptFiles, ReadingRulesAndErrors) {
  struct Case {
    const char* file;
    const char* text;
    const char* error;  // nullptr: loads
  };
  // Positions count from 1 and point at the offending part: `robot` follows four spaces and "role:
  // ", so it is at column 11. In the three-element JSON array, column 22 is the bracket that
  // closes the entry. The cases that load show that unknown keys are ignored and that arrays may
  // stand for objects. An alias is refused even where its anchor is defined in the same document.
  const Case cases[] = {
      {"a.yaml", "prompts:\n  - name: g\n    role: user\n    template: hi\n", nullptr},
      {"a.yaml", "prompts:\n  - name: g\n    template: hi\n", "YAML parse error: missing field `role` at line 2 column 5"},
      {"a.yaml", "prompts:\n  - template: hi\n", "YAML parse error: missing field `name` at line 2 column 5"},
      {"a.yaml", "prompts:\n  - name: g\n    name: h\n    role: user\n    template: hi\n",
       "YAML parse error: duplicate field `name` at line 3 column 5"},
      {"a.yaml", "prompts:\n  - name: g\n    role: robot\n    template: hi\n",
       "YAML parse error: unknown variant `robot`, expected one of `system`, `user`, `assistant` at line 3 column 11"},
      {"a.yaml", "prompts: []\nprompts: []\n", "YAML parse error: duplicate field `prompts` at line 2 column 1"},
      {"a.yaml", "", "YAML parse error: EOF while parsing a value"},
      {"a.yaml", "prompts: []\n---\nprompts: []\n",
       "YAML parse error: deserializing from YAML containing more than one document is not supported"},
      {"a.yaml", "other: 1\n", "YAML parse error: missing field `prompts` at line 1 column 1"},
      {"a.yaml", "t: &t long text\nprompts:\n  - name: g\n    role: user\n    template: *t\n",
       "YAML parse error: aliases are not supported in prompt files at line 5 column 15"},
      {"a.yaml", "prompts: [\n", "YAML parse error: end of sequence flow not found at line 2 column 1"},
      {"a.json", "{\"prompts\": [{\"name\": \"g\", \"role\": \"user\", \"template\": \"hi\", \"variables\": [\"x\"]}], \"x\": 1}",
       nullptr},
      {"a.json", "[[[\"g\", \"1.0\", \"user\", \"hi\"]]]", nullptr},
      {"a.json", "[[[\"g\", \"1.0\", \"user\"]]]",
       "JSON parse error: invalid length 3, expected struct PromptTemplate with 6 elements at line 1 column 22"},
      {"a.json", "{\"prompts\": [{\"name\": \"g\", \"version\": 2, \"role\": \"user\", \"template\": \"hi\"}]}",
       "JSON parse error: invalid type: integer `2`, expected a string at line 1 column 39"},
      {"a.json", "{\"prompts\": []} x", "JSON parse error: trailing characters at line 1 column 17"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const fs::path path = dir.write(c.file, c.text);
    // The loaded registry is dropped, since only success or the message matters here.
    const std::string error = error_text([&] { PromptRegistry::from_file(path); });
    EXPECT_EQ(error, c.error ? c.error : "no error") << c.text;
  }
  // Versions default to "1.0"; YAML scalars are taken as their literal text; variables come from the text.
  const fs::path yaml = dir.write("v.yml", "prompts:\n  - {name: g, role: user, template: '{{z}}', version: 1.10}\n"
                                           "  - {name: h, role: system, template: x}\n");
  const PromptRegistry registry = PromptRegistry::from_file(yaml);
  // Read as a number, 1.10 would lose its final zero. JSON differs: an integer version is a type
  // error, as in the cases above.
  EXPECT_EQ(registry.latest("g")->version, "1.10");
  EXPECT_EQ(registry.latest("g")->variables, std::vector<std::string>{"z"});
  EXPECT_EQ(registry.latest("h")->version, "1.0");
}

TEST(PromptFiles, PathsAndExtensions) {
  TempDir dir;
  const fs::path txt = dir.write("prompts.txt", "prompts: []");
  EXPECT_EQ(error_text([&] { PromptRegistry::from_file(txt); }),
            "validation error: unsupported file extension: " + txt.string());
  // The extension is unsupported too, but the file is read first, so the missing file is what gets
  // reported.
  EXPECT_EQ(error_text([&] { PromptRegistry::from_file(dir.path() / "missing.txt"); }),
            "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(error_text([&] { PromptRegistry::from_file(dir.path() / "p.JSON"); }),
            "IO error: No such file or directory (os error 2)");
  EXPECT_FALSE(prompt_format("p.JSON").has_value());
  EXPECT_EQ(prompt_format("p.yml"), PromptFormat::Yaml);
  EXPECT_FALSE(prompt_format(".json").has_value());
  EXPECT_FALSE(prompt_format("..").has_value());
  // The last dot of the final component decides: neither the dot in "dir.d" nor the leading one of
  // ".x.json" counts.
  EXPECT_EQ(prompt_format("dir.d/.x.json"), PromptFormat::Json);
  EXPECT_EQ(error_text([&] { PromptRegistry().to_file(dir.path() / "out.toml"); }),
            "validation error: unsupported file extension: " + (dir.path() / "out.toml").string());
  // The extension is checked before the write starts, so no file appears.
  EXPECT_FALSE(fs::exists(dir.path() / "out.toml"));
  // A supported extension does not make a folder readable: it is refused with the system's own
  // text for EISDIR, which is 21 on Linux.
  fs::create_directory(dir.path() / "d.json");
  EXPECT_EQ(error_text([&] { PromptRegistry::from_file(dir.path() / "d.json"); }),
            "IO error: Is a directory (os error 21)");
  // The explicit length of 8 keeps the NUL and what follows it; without it the string would end
  // after "a".
  EXPECT_EQ(error_text([&] { PromptRegistry::from_file(std::string("a\0b.json", 8)); }),
            "IO error: file name contained an unexpected NUL byte");
  // 0xE9 opens a three-byte UTF-8 sequence, but a quote follows. The encoding is checked before
  // parsing, so the wrong type of "prompts" is not what gets reported.
  const fs::path latin1 = dir.write("latin1.json", "{\"prompts\": \"\xe9\"}");
  EXPECT_EQ(error_text([&] { PromptRegistry::from_file(latin1); }), "IO error: stream did not contain valid UTF-8");
}

TEST(PromptFiles, AFifoIsRefusedAtOnce) {
  TempDir dir;
  // A valid neighbour, so whichever file from_dir meets first, the failure it reports is the
  // FIFO's.
  dir.write("a.yaml", "prompts:\n  - {name: a, role: user, template: x}\n");
  const fs::path fifo = dir.path() / "b.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string want = "IO error: " + fifo.string() + ": not a regular file";
  // In a child: the fault was an open that waited for a writer for ever.
  const std::string ended = test_support::in_forked_child([&] {
    const std::string from_file = error_text([&] { PromptRegistry::from_file(fifo); });
    const std::string from_dir = error_text([&] { PromptRegistry::from_dir(dir.path()); });
    // Printed in the child, because its strings do not reach the parent; the parent sees just how
    // the child ended.
    std::fprintf(stderr, "%s\n%s\n", from_file.c_str(), from_dir.c_str());
    return from_file == want && from_dir == want ? 0 : 1;
  });
  EXPECT_EQ(ended, "status 0");
}

TEST(PromptFiles, DirectoryLoadsEveryPromptFileAndFailsWhole) {
  TempDir dir;
  dir.write("a.yaml", "prompts:\n  - {name: a, role: user, template: x}\n");
  dir.write("b.json", "{\"prompts\": [{\"name\": \"b\", \"role\": \"user\", \"template\": \"y\"}]}");
  dir.write("notes.md", "not a prompt file");
  dir.write(".json", "not a prompt file either");
  fs::create_directory(dir.path() / "sub");
  dir.write("sub/c.json", "{\"prompts\": [{\"name\": \"c\", \"role\": \"user\", \"template\": \"z\"}]}");
  // "notes.md" has the wrong extension, ".json" and "sub" have none, and "sub/c.json" is not
  // reached because subfolders are not entered.
  EXPECT_EQ(PromptRegistry::from_dir(dir.path()).names(), (std::vector<std::string>{"a", "b"}));
  // One broken file makes the whole load throw, even with two good files beside it.
  dir.write("c.json", "{broken");
  // 18 is the length of "JSON parse error: "; the parser's own wording after it is left open.
  EXPECT_EQ(error_text([&] { PromptRegistry::from_dir(dir.path()); }).substr(0, 18), "JSON parse error: ");
  EXPECT_EQ(error_text([&] { PromptRegistry::from_dir(dir.path() / "absent"); }),
            "IO error: No such file or directory (os error 2)");
}

TEST(PromptFiles, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  const fs::path path = dir.write("keep.json", "{\"prompts\": []}");
  // A new file is created with 0666 less the umask, which gives 0644 under the common 022. A mode
  // of 0640 therefore tells copied permissions from default ones.
  chmod(path.c_str(), 0640);
  sample_registry().to_file(path);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);  // a replaced file keeps its permissions
  // The rename cannot replace a non-empty directory: the write fails and the directory is untouched.
  fs::create_directory(dir.path() / "busy.yaml");
  dir.write("busy.yaml/inside", "old");
  // The temporary file is fully written before the rename fails, so this also exercises its
  // removal.
  const std::string error = error_text([&] { sample_registry().to_file(dir.path() / "busy.yaml"); });
  EXPECT_EQ(error.substr(0, 10), "IO error: ");
  EXPECT_EQ(read(dir.path() / "busy.yaml" / "inside"), "old");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  // "keep.json" and "busy.yaml". The iterator lists hidden names too, so a temporary file left
  // behind, whose name starts with a dot, would make it three.
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace ploven::prompts

namespace ploven::prompts {
namespace {

TEST(Template, RendersAMessageInTheTemplatesRole) {
  const std::pair<TemplateRole, llm::Role> roles[] = {{TemplateRole::System, llm::Role::System},
                                                       {TemplateRole::User, llm::Role::User},
                                                       {TemplateRole::Assistant, llm::Role::Assistant}};
  // Covers the three roles, since chat_role() falls back to User and a wrong mapping could
  // otherwise go unnoticed.
  for (const auto& [role, chat] : roles) {
    const llm::ChatMessage message = PromptTemplate("Hello {{name}}!", role).render({{"name", "Alice"}});
    EXPECT_EQ(message, llm::ChatMessage::text(chat, "Hello Alice!"));
  }
  PromptRegistry registry;
  registry.insert(PromptTemplate("Hi {{who}}", TemplateRole::User, "greet"));
  // Goes through the registry's lookup by name, then the same render as above.
  EXPECT_EQ(registry.render("greet", {{"who", "Bo"}}).text(), "Hi Bo");
}

}  // namespace
}  // namespace ploven::prompts
