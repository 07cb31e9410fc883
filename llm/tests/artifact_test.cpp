/*
 * Checks artifacts in two settings: found inside free text, and read and written in their tagged
 * JSON form. The first test turns whatever is found in a text into one comparable string; the
 * second sends JSON through the round-trip helper and expects either the rewritten JSON or the
 * reader's error message. Both tables hold exact strings, so key order, written nulls and error
 * wording all count as behaviour to keep.
 */
#include "llm/types/artifact.h"

#include <gtest/gtest.h>

#include "llm/tests/support/round_trip.h"
#include "llm/types/artifact_codec.h"

namespace ploven::llm {
namespace {

using testing::expect_round_trips;
using testing::round_trip;
using testing::RoundTripCase;

// The extracted artifacts in their compact JSON form, joined by spaces.
std::string extract(std::string_view text) {
  std::string out;
  for (const Artifact& artifact : extract_inline_artifacts(text)) {
    // The separator goes in before the second and later artifacts, so a single one compares
    // without a trailing space.
    if (!out.empty()) out += ' ';
    out += codec::to_json_text(artifact);
  }
  return out;
}

// A fence closes at backticks that directly follow a newline: indented ones do not close it, and
// backticks within a line stay content. The label is the trimmed rest of the opening line, so the
// carriage return after Python goes while the one after x stays. Special labels match in any
// letter case, but as a whole: "mermaid graph" remains a code block.
TEST(InlineArtifacts, Extraction) {
  const struct {
    const char* text;
    // Fenced artifacts are expected before bare svg ones, even where the svg stands first in the
    // text. A closed svg fence gives one artifact, not another for the markup inside it, while an
    // unclosed fence leaves its markup to be found as bare svg.
    const char* found;
  } cases[] = {
      {"", ""},
      {"``", ""},
      {"```python\nprint(1)\n```", R"j({"kind":"code_block","language":"python","content":"print(1)","filename":null})j"},
      {"```\nx\n```", R"j({"kind":"code_block","language":null,"content":"x","filename":null})j"},
      {"```\n\n```", R"j({"kind":"code_block","language":null,"content":"","filename":null})j"},
      {"``` Python \r\nx\r\n```", R"j({"kind":"code_block","language":"Python","content":"x\r","filename":null})j"},
      {"```Mermaid\ng\n```", R"j({"kind":"mermaid","content":"g"})j"},
      {"```MD\n# t\n```", R"j({"kind":"markdown","content":"# t"})j"},
      {"```TeX\n$x$\n```", R"j({"kind":"latex","content":"$x$"})j"},
      {"```json\n{}\n```", R"j({"kind":"code_block","language":"json","content":"{}","filename":null})j"},
      {"```python title=x\n1\n```", R"j({"kind":"code_block","language":"python title=x","content":"1","filename":null})j"},
      {"```mermaid graph\n1\n```", R"j({"kind":"code_block","language":"mermaid graph","content":"1","filename":null})j"},
      {"```svg\n<svg></svg>\n```", R"j({"kind":"svg","content":"<svg></svg>","title":null})j"},
      {"```\na ``` b\n```", R"j({"kind":"code_block","language":null,"content":"a ``` b","filename":null})j"},
      {"````md\nx\n````", R"j({"kind":"code_block","language":"`md","content":"x","filename":null})j"},
      {"```\nx\n  ```", ""},
      {"text ```js\n1\n```", R"j({"kind":"code_block","language":"js","content":"1","filename":null})j"},
      {"```a\n1\n```\n```b\n2\n```", R"j({"kind":"code_block","language":"a","content":"1","filename":null} )j"
                                     R"j({"kind":"code_block","language":"b","content":"2","filename":null})j"},
      {"```\n<svg>x</svg>", R"j({"kind":"svg","content":"<svg>x</svg>","title":null})j"},
      {"<svg>a</svg> ```c\n1\n```", R"j({"kind":"code_block","language":"c","content":"1","filename":null} )j"
                                    R"j({"kind":"svg","content":"<svg>a</svg>","title":null})j"},
      {"<svg a<svg b</svg>", R"j({"kind":"svg","content":"<svg a<svg b</svg>","title":null})j"},
      {"<svg>", ""},
      {"<SVG></SVG>", ""},
      {"```\n```", R"j({"kind":"code_block","language":null,"content":"","filename":null})j"},
  };
  // The input is printed on a mismatch because all cases share this one assertion, and the loop
  // carries on to the next case.
  for (const auto& c : cases) EXPECT_EQ(extract(c.text), c.found) << c.text;
}

// In the array form the kind comes first and the fields follow by position. Lengths in the
// messages leave the kind out: ["svg","<svg/>"] counts as 1 of 2. An svg title must hold its place
// even as null, whereas custom metadata may be dropped from the end.
TEST(Artifact, TaggedForm) {
  const RoundTripCase cases[] = {
      {R"j({"content":"# x","kind":"markdown","extra":1})j", R"j({"kind":"markdown","content":"# x"})j"},
      {R"j({"kind":"custom","name":"n","content":"c"})j", R"j({"kind":"custom","name":"n","content":"c","metadata":null})j"},
      {R"j({"kind":"json","content":null})j", R"j({"kind":"json","content":null})j"},
      {R"j({"kind":"code_block","content":"x","language":null})j",
       R"j({"kind":"code_block","language":null,"content":"x","filename":null})j"},
      {R"j(["svg","<svg/>",null])j", R"j({"kind":"svg","content":"<svg/>","title":null})j"},
      {R"j(["custom","n","c"])j", R"j({"kind":"custom","name":"n","content":"c","metadata":null})j"},
      {R"j(["svg","<svg/>"])j", "invalid length 1, expected struct variant Artifact::Svg with 2 elements"},
      {R"j(["markdown","a","b"])j", "invalid length 2, expected 1 element in sequence"},
      {R"j({"kind":"custom","content":"c"})j", "missing field `name`"},
      {R"j({"kind":"json"})j", "missing field `content`"},
      {R"j({"kind":"Svg","content":""})j",
       "unknown variant `Svg`, expected one of `svg`, `code_block`, `markdown`, `mermaid`, `html`, `latex`, `json`, `custom`"},
      {R"j("svg")j", "invalid type: string \"svg\", expected internally tagged enum Artifact"},
  };
  expect_round_trips<Artifact>(cases);
  // In a JSON value the keys come out sorted.
  const Artifact svg{artifact::Svg{"<svg/>", std::nullopt}};
  EXPECT_EQ(codec::to_json_string(codec::to_json_value(svg)), R"j({"content":"<svg/>","kind":"svg","title":null})j");
}

}  // namespace
}  // namespace ploven::llm
