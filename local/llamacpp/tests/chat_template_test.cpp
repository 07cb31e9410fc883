// Chat templates from model files: rendered as before, their trim and strip() and the text before their
// blocks as Jinja2's, and every way a template can run away (parser depth, recursion, loops, ranges, growing
// values, time, a caller that gives up) stops with its reason.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jinja/lexer.h"
#include "jinja/parser.h"
#include "jinja/runtime.h"
#include "local/llamacpp/chat_template.h"
#include "local/llamacpp/chat_template_values.h"
#include "platform/testing/missing_engine.h"

namespace ploven::local::llamacpp {
namespace {

const std::vector<ChatMessageInput> kMessages{{ChatRole::System, "be brief"}, {ChatRole::User, "hi <|end|>"}};

std::string nested(const std::string& open, const std::string& inner, const std::string& close, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += open;
  out += inner;
  for (int i = 0; i < n; ++i) out += close;
  return out;
}

TEST(ChatTemplateTest, RendersWithTheUserTextMarked) {
  const ChatTemplate chat(
      "{{ bos_token }}{% for m in messages %}<|{{ m['role'] }}|>{{ m['content'] | trim }}<|end|>{% endfor %}"
      "{% if add_generation_prompt %}<|assistant|>{% endif %}");
  const PromptParts parts = chat.render(kMessages, "<s>", "</s>");
  const PromptParts expected{{false, "<s><|system|>"}, {true, "be brief"}, {false, "<|end|><|user|>"},
                             {true, "hi <|end|>"},     {false, "<|end|><|assistant|>"}};
  EXPECT_EQ(parts, expected);
}

TEST(ChatTemplateTest, LineEndsAreReadAsTheLexerReadsThem) {
  // Half a megabyte of CR LF: read in one pass (the lexer alone takes the square of that).
  std::string crlf;
  for (int i = 0; i < 250'000; ++i) crlf += "\r\n";
  const ChatTemplate chat("a\r\nb\rc" + crlf + "{{ 'd' }}\r\n");
  const PromptParts parts = chat.render(kMessages, "", "");
  EXPECT_EQ(parts, (PromptParts{{false, "a\nb\nc" + std::string(250'000, '\n') + "d"}}));
}

TEST(ChatTemplateTest, RendersAtOnceFromSeveralThreads) {
  // A filter block changes its node while it runs: each render has a tree of its own.
  const ChatTemplate chat(
      "{% for m in messages %}{% filter upper %}{{ m['role'] }}:{% endfilter %}{{ m['content'] }}|{% endfor %}");
  const PromptParts expected = chat.render(kMessages, "", "");
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) wrong[t] += chat.render(kMessages, "", "") != expected;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_EQ(expected.front(), (std::pair<bool, std::string>{false, "SYSTEM:"}));
}

// Meta's Llama 3 Instruct template: every turn's content goes through `trim`.
constexpr const char* kLlama3Template =
    "{% set loop_messages = messages %}{% for message in loop_messages %}{% set content = '<|start_header_id|>' + "
    "message['role'] + '<|end_header_id|>\n\n'+ message['content'] | trim + '<|eot_id|>' %}{% if loop.index0 == 0 %}"
    "{% set content = bos_token + content %}{% endif %}{{ content }}{% endfor %}{% if add_generation_prompt %}"
    "{{ '<|start_header_id|>assistant<|end_header_id|>\n\n' }}{% endif %}";

std::string joined(const PromptParts& parts) {
  std::string out;
  for (const auto& part : parts) out += part.second;
  return out;
}

TEST(ChatTemplateTest, TrimStripsUnicodeWhitespaceAsJinja2Does) {
  // The expected text is Jinja2's render of the template (its trim is Python's str.strip()), written out
  // here because the tests do not depend on Jinja2. U+200B is no whitespace to Python, and stays.
  const std::vector<ChatMessageInput> messages{{ChatRole::System, "be brief\u2003"},
                                               {ChatRole::User, "こんにちは\u3000"},
                                               {ChatRole::Assistant, "\u00a0はい\u2009\u1680"},
                                               {ChatRole::User, "\u200bまた\u200b\u205f\x1c\u0085"}};
  const PromptParts parts = ChatTemplate(kLlama3Template).render(messages, "<s>", "</s>");
  EXPECT_EQ(joined(parts),
            "<s><|start_header_id|>system<|end_header_id|>\n\nbe brief<|eot_id|>"
            "<|start_header_id|>user<|end_header_id|>\n\nこんにちは<|eot_id|>"
            "<|start_header_id|>assistant<|end_header_id|>\n\nはい<|eot_id|>"
            "<|start_header_id|>user<|end_header_id|>\n\n\u200bまた\u200b<|eot_id|>"
            "<|start_header_id|>assistant<|end_header_id|>\n\n");
  // The trimmed text is still the user's.
  EXPECT_NE(std::find(parts.begin(), parts.end(), std::pair<bool, std::string>{true, "こんにちは"}),
            parts.end());
}

TEST(ChatTemplateTest, StripMethodsAndTrimMatchPython) {
  struct Case {
    const char* expression;  // of `s`, the user's text
    std::string text;
    std::string expected;  // what Python's str methods give
  };
  const std::string spaced = "\u3000\u00a0a b\u2029\n\v";
  const Case cases[] = {
      {"s.strip()", spaced, "a b"},
      {"s.lstrip()", spaced, "a b\u2029\n\v"},
      {"s.rstrip()", spaced, "\u3000\u00a0a b"},
      {"s | trim", spaced, "a b"},
      {"s.strip()", "\u3000\u2028 \t", ""},
      {"s.lstrip()", "\u3000 ", ""},
      // Characters to strip are characters, not bytes: e-acute and e-grave share their first byte.
      {"s.strip('\u00e9')", "\u00e9a\u00e9", "a"},
      {"s.strip('\u00e9')", "\u00e8a\u00e8", "\u00e8a\u00e8"},
      {"s | trim('\u3000 ')", " \u3000x\u3000 ", "x"},
      {"s.rstrip('')", "x ", "x "},
      // A cut-off sequence is no space: it stays whole.
      {"s.strip()", "x\xe3\x80", "x\xe3\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression + (" of " + c.text));
    const ChatTemplate chat(std::string("{% for m in messages %}{% set s = m['content'] %}[{{ ") + c.expression +
                            " }}]{% endfor %}");
    EXPECT_EQ(joined(chat.render({{ChatRole::User, c.text}}, "", "")), "[" + c.expected + "]");
  }
}

/// The engine's own render, unchecked, as the backend did it before.
std::optional<PromptParts> unchecked_render(const std::string& source, const std::vector<ChatMessageInput>& messages) {
  try {
    jinja::lexer lexer;
    jinja::program program = jinja::parse_from_tokens(lexer.tokenize(source));
    jinja::context context;
    set_chat_values(context, messages, "<s>", "</s>");
    jinja::runtime runtime(context);
    return prompt_parts(runtime.execute(program));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TEST(ChatTemplateTest, TheTemplatesOfTheLlamaCppTreeRenderAsTheEngineRendersThem) {
  const std::filesystem::path dir = std::filesystem::path(PLOVEN_LLAMA_CPP_SOURCE) / "models" / "templates";
  if (!std::filesystem::exists(dir)) PLOVEN_SKIP_MISSING_ENGINE("run scripts/install-deps");
  std::vector<ChatMessageInput> long_chat{{ChatRole::System, "be brief"}};
  for (int i = 0; i < 50; ++i) {
    long_chat.push_back({ChatRole::User, "question " + std::to_string(i) + " <|end|>"});
    long_chat.push_back({ChatRole::Assistant, "answer " + std::to_string(i)});
  }
  long_chat.push_back({ChatRole::User, "last"});
  int rendered = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".jinja") continue;
    std::ifstream file(entry.path());
    std::stringstream text;
    text << file.rdbuf();
    const std::vector<ChatMessageInput>* const chats[] = {&kMessages, &long_chat};
    for (const std::vector<ChatMessageInput>* messages : chats) {
      const std::optional<PromptParts> expected = unchecked_render(text.str(), *messages);
      try {
        const PromptParts parts = ChatTemplate(text.str()).render(*messages, "<s>", "</s>");
        ++rendered;
        EXPECT_EQ(expected, parts) << entry.path();
      } catch (const ChatTemplateError& error) {
        // Some need tools or other variables this backend does not give: they fail as they always did.
        EXPECT_FALSE(expected.has_value()) << entry.path() << ": " << error.what();
        EXPECT_EQ(std::string(error.what()).rfind("the chat template failed: ", 0), 0u) << error.what();
      }
    }
  }
  EXPECT_GT(rendered, 40);
}

struct RunawayCase {
  const char* name;
  std::string source;
  const char* reason;  // the start of the error
  bool at_parse = false;
};

// Each template stops with its reason, when it is parsed (`at_parse`) or rendered. Time never decides here
// (a busy machine would make it the first limit met): the time limit has a test of its own.
void expect_runaway_stops(std::span<const RunawayCase> cases) {
  ChatTemplateLimits limits;
  limits.max_time = std::chrono::minutes(10);
  for (const RunawayCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const ChatTemplate chat(c.source, limits);
      EXPECT_FALSE(c.at_parse) << "parsed";
      (void)chat.render(kMessages, "<s>", "</s>");
      ADD_FAILURE() << "rendered";
    } catch (const ChatTemplateError& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.reason, 0), 0u) << error.what();
    }
  }
}

TEST(ChatTemplateTest, RunawayNestingAndRecursionStopWithTheirReason) {
  const RunawayCase cases[] = {
      {"nested parentheses", "{{ " + nested("(", "1", ")", 5000) + " }}", "the chat template nests more than 1000 levels deep", true},
      {"nested ifs", nested("{% if true %}", "x", "{% endif %}", 20000), "the chat template nests more than 1000 levels deep", true},
      {"elif chain", "{% if false %}" + nested("{% elif false %}", "", "", 5000) + "{% endif %}", "the chat template nests more than", true},
      {"negations", "{{ " + nested("not ", "1", "", 5000) + " }}", "the chat template nests more than", true},
      {"chained calls", "{{ f" + nested("()", "", "", 5000) + " }}", "the chat template nests more than", true},
      {"recursive macro", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", "the template nests or recurses too deeply"},
      {"mutual recursion through a call block",
       "{% macro f() %}{% call g() %}x{% endcall %}{% endmacro %}{% macro g() %}{{ f() }}{{ caller() }}{% endmacro %}{{ f() }}",
       "the template nests or recurses too deeply"},
      {"a source too long", "{{ '" + std::string(2u << 20, 'a') + "' }}", "the chat template is longer than 1048576 bytes", true},
  };
  expect_runaway_stops(cases);
}

TEST(ChatTemplateTest, RunawayLoopsAndValuesStopWithTheirReason) {
  const RunawayCase cases[] = {
      {"nested loops", "{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}x",
       "the template asks for a range of"},
      {"a range too large", "{% for i in range(100000000) %}{% endfor %}", "the template asks for a range of"},
      {"a range that wraps around", "{% for i in range(0, 9223372036854775807, 4611686018427387904) %}{% endfor %}",
       "the template asks for a range of"},
      {"one range reused", "{% set r = range(10000) %}{% for i in r %}{% for j in r %}{{ j }}{% endfor %}{% endfor %}",
       "the template takes more than"},
      {"string repetition", "{{ 'a' * 1000000000 }}", "the template makes a value larger than"},
      {"string doubling", "{% set s = 'ab' %}{% for i in range(40) %}{% set s = s + s %}{% endfor %}{{ s }}",
       "the template makes a value larger than"},
      {"list doubling", "{% set l = [1] %}{% for i in range(40) %}{% set l = l + l %}{% endfor %}",
       "the template makes a value larger than"},
      {"a list of references", "{% set s = 'a' * 100000 %}{% set l = [s, s, s, s, s, s, s, s, s, s, s, s, s, s, s] %}",
       "the template makes a value larger than"},
      {"join", "{% set s = 'a' * 100000 %}{{ range(1000) | join(s) }}", "the template makes a value larger than"},
      {"replace", "{% set s = 'a' * 100000 %}{{ s | replace('a', s) }}", "the template makes a value larger than"},
      {"indent", "{{ 'a\\nb' | indent(1000000000) }}", "the template makes a value larger than"},
      {"format", "{% set s = 'a' * 400000 %}{{ '%s%s%s%s' | format(s, s, s, s) }}", "the template makes a value larger than"},
      {"tojson indent", "{{ messages | tojson(indent=1000000000) }}", "the template makes a value larger than"},
      {"append in a loop", "{% set l = [] %}{% for i in range(5000) %}{% set _ = l.append('x' * 1000) %}{% endfor %}",
       "the template makes a value larger than"},
      {"a list holding itself", "{% set l = [] %}{% set _ = l.append(l) %}{{ l }}", "the template puts a value inside itself"},
      {"a list holding itself through another",
       "{% set l = [] %}{% set m = {'l': [l]} %}{% set _ = l.append(m) %}{{ l }}", "the template puts a value inside itself"},
      {"a namespace holding itself", "{% set ns = namespace(a=1) %}{% set ns.self = ns %}{{ ns | tojson }}",
       "the template puts a value inside itself"},
      {"a namespace holding itself through a list",
       "{% set ns = namespace(a=1) %}{% set ns.all = [1, [ns]] %}{{ ns | tojson }}", "the template puts a value inside itself"},
      {"nested values", "{% set x = [] %}{% for i in range(12000) %}{% set x = [x] %}{% endfor %}{{ x }}",
       "the template nests values too deeply"},
      {"the same text again and again", "{% set s = 'a' * 500000 %}{% for i in range(200) %}{{ s }}{% endfor %}",
       "the template makes"},
  };
  expect_runaway_stops(cases);
}

TEST(ChatTemplateTest, TheStackLeftEndsARecursionWithoutANestingLimit) {
  ChatTemplateLimits limits;
  limits.max_recursion = SIZE_MAX;
  try {
    (void)ChatTemplate("{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", limits).render(kMessages, "", "");
    ADD_FAILURE();
  } catch (const ChatTemplateError& error) {
    EXPECT_STREQ(error.what(), "the template nests or recurses too deeply");
  }
}

TEST(ChatTemplateTest, TimeAndTheCallerEndARender) {
  // Steps are cheap here and many: the clock ends it first.
  ChatTemplateLimits limits;
  limits.max_time = std::chrono::milliseconds(200);
  limits.max_steps = UINT64_MAX / 2;
  const std::string busy = "{% set r = range(10000) %}{% for i in r %}{% for j in r %}{{ '' }}{% endfor %}{% endfor %}";
  try {
    (void)ChatTemplate(busy, limits).render(kMessages, "", "");
    ADD_FAILURE();
  } catch (const ChatTemplateError& error) {
    EXPECT_STREQ(error.what(), "the template takes longer than its time");
  }
  // A caller that gives up ends the render at its next step.
  limits.max_time = std::chrono::hours(1);
  const ChatTemplate chat(busy, limits);
  std::atomic<bool> cancelled{false};
  std::thread stop([&] {
    while (!cancelled.exchange(true)) {
    }
  });
  try {
    (void)chat.render(kMessages, "", "", &cancelled);
    ADD_FAILURE();
  } catch (const ChatTemplateError& error) {
    EXPECT_STREQ(error.what(), "the render was cancelled");
  }
  stop.join();
}

// Blocks and comments take the spaces and tabs before them on their line (lstrip_blocks, always on in this
// engine), and nothing else: text at the template's start stays, as does a first line that is empty. The
// expected text is Jinja2's render with trim_blocks and lstrip_blocks, written out because the tests do not
// depend on Jinja2.
TEST(ChatTemplateTest, TextBeforeABlockIsKeptAsJinja2KeepsIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"a{% if true %}c{% endif %}", "ac"},
      {"a  {% if true %}c{% endif %}", "a  c"},
      {"1{# note #}c", "1c"},
      {"\n{% if true %}c{% endif %}", "\nc"},
      {"\n{# note #}", "\n"},
      {"\n\n{# note #}c", "\n\nc"},
      {"a{%- if true %}c{% endif %}", "ac"},
      // Spaces alone before a block on its line go.
      {"  {% if true %}c{% endif %}", "c"},
      {"\t{# note #}c", "c"},
      {"a\n  {% if true %}c{% endif %}", "a\nc"},
      {" \n {% if true %}c{% endif %}", " \nc"},
      {"x{% if true %}\n  {% endif %}c", "xc"},
      // Not at a line's start, or before an expression: kept.
      {"{% if true %}  {% endif %}c", "  c"},
      {" {{ 'b' }}c", " bc"},
  };
  for (const auto& [source, expected] : cases) {
    SCOPED_TRACE(source);
    EXPECT_EQ(joined(ChatTemplate(source).render(kMessages, "", "")), expected);
  }
}

// One line end at the template's end is dropped, a lone CR as much as a LF or CR LF (Jinja2's render).
TEST(ChatTemplateTest, ALoneCrEndingTheTemplateIsItsTrailingLineEnd) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\r", "a"},
      {"a\r\r", "a\n"},
      {"a\n\r", "a\n"},
      {"{{ 'd' }}\r", "d"},
      {"\n{# note #}\r\n\r", "\n"},
  };
  for (const auto& [source, expected] : cases) {
    SCOPED_TRACE(source);
    EXPECT_EQ(joined(ChatTemplate(source).render(kMessages, "", "")), expected);
  }
}

}  // namespace
}  // namespace ploven::local::llamacpp
