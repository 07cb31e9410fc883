#pragma once
// Mutated copies of valid wire samples, for the tests that feed the readers of remote replies with what a
// broken or hostile server may send. Deterministic: a `Mutator` built with the same seed gives the same
// inputs in the same order, so a failure names the seed and the index that reproduce it.
//
//     Mutator mutator(7);
//     for (const std::string& input : mutator.json_mutations(sample, 2000)) expect_clean<ServiceError>(read, input);
//
// JSON samples are mutated as trees (members removed, duplicated or renamed; values of the wrong type,
// huge numbers, deep nesting, invalid UTF-8 in strings) and as bytes (flips, cuts, splices); every
// prefix of the sample is tried too. Text samples (server-sent events) get their line ends varied and
// their data lines' JSON mutated.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/codec/json.h"

namespace ploven::testing {

/// The input shown in a failure message: control and non-ASCII bytes escaped, long inputs cut.
inline std::string shown_input(std::string_view input) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < input.size() && out.size() < 600; ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (out.size() >= 600) out += "... (" + std::to_string(input.size()) + " bytes)";
  return out;
}

namespace detail {
// Calls `f`, swallowing the exceptions of the listed types.
template <class... Allowed>
struct Swallow;
template <>
struct Swallow<> {
  template <class F>
  static void run(F& f) {
    f();
  }
};
template <class First, class... Rest>
struct Swallow<First, Rest...> {
  template <class F>
  static void run(F& f) {
    try {
      Swallow<Rest...>::run(f);
    } catch (const First&) {
    }
  }
};
}  // namespace detail

/// Runs `read(input)`: returning, or throwing one of `Allowed`, is clean; any other exception fails the
/// calling test with the input and the exception's type. Returns whether it was clean.
template <class... Allowed, class Read>
bool expect_clean(Read&& read, std::string_view input, std::string_view what = {}) {
  const auto fail = [&](std::string_view type, std::string_view text) {
    ADD_FAILURE() << what << ": unexpected " << type << " (" << text << ") for input \"" << shown_input(input) << '"';
  };
  try {
    auto call = [&] { read(input); };
    detail::Swallow<Allowed...>::run(call);
    return true;
  } catch (const std::exception& e) {
    fail(typeid(e).name(), e.what());
  } catch (...) {
    fail("non-standard exception", "");
  }
  return false;
}

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  /// `count` mutations of the JSON document `sample` (each one to three steps deep), after every proper
  /// prefix of the sample.
  std::vector<std::string> json_mutations(std::string_view sample, std::size_t count) {
    std::vector<std::string> out = prefixes(sample);
    const Node tree = from_json(codec::parse_json(sample));
    for (std::size_t i = 0; i < count; ++i) {
      const int steps = 1 + static_cast<int>(below(3));
      if (below(3) == 0) {
        std::string text(sample);
        for (int s = 0; s < steps; ++s) mutate_bytes(text);
        out.push_back(std::move(text));
        continue;
      }
      Node copy = tree;
      for (int s = 0; s < steps; ++s) mutate_tree(copy);
      std::string text = serialize(copy);
      if (below(4) == 0) mutate_bytes(text);
      out.push_back(std::move(text));
    }
    return out;
  }

  /// `count` mutations of a server-sent-event body: line ends varied (LF, CR LF, lone CR, doubled, left
  /// out), a data line's JSON mutated, bytes flipped or cut; every proper prefix of the body first.
  std::vector<std::string> sse_mutations(std::string_view body, std::size_t count) {
    std::vector<std::string> out = prefixes(body);
    for (std::size_t i = 0; i < count; ++i) {
      std::string text(body);
      const int steps = 1 + static_cast<int>(below(3));
      for (int s = 0; s < steps; ++s) {
        switch (below(4)) {
          case 0:
            text = vary_line_ends(text);
            break;
          case 1:
          case 2:
            mutate_data_line(text);
            break;
          default:
            mutate_bytes(text);
        }
      }
      out.push_back(std::move(text));
    }
    return out;
  }

  /// `count` byte-level mutations of a plain text (a header value), after every proper prefix of it.
  std::vector<std::string> text_mutations(std::string_view sample, std::size_t count) {
    std::vector<std::string> out = prefixes(sample);
    for (std::size_t i = 0; i < count; ++i) {
      std::string text(sample);
      const int steps = 1 + static_cast<int>(below(3));
      for (int s = 0; s < steps; ++s) mutate_bytes(text);
      out.push_back(std::move(text));
    }
    return out;
  }

  /// Cut points for feeding `size` bytes in pieces: none, one, or many at random places (ascending).
  std::vector<std::size_t> cuts(std::size_t size) {
    std::vector<std::size_t> out;
    if (size < 2) return out;
    const std::size_t n = below(3) == 0 ? 0 : 1 + below(below(2) == 0 ? 2 : 12);
    for (std::size_t i = 0; i < n; ++i) out.push_back(1 + below(size - 1));
    std::sort(out.begin(), out.end());
    return out;
  }

  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }

  /// A value of some kind a reader may not expect, as JSON text (possibly invalid UTF-8 or deeply nested).
  std::string odd_value() {
    static const std::vector<std::string> kOdd = {
        "null", "true", "false", "0", "-1", "1.5", "-0", "4294967295", "4294967296", "18446744073709551615",
        "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "1e308", "1e309", "-1e400",
        "1e-400", "123456789012345678901234567890", "0.1e99999999999", "\"\"", "\"x\"", "\"\\ud800\"",
        "\"\\udc00\\ud800\"", "\"\\u0000\"", "\"a\xff\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "\"\xc0\xaf\"",
        "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "[]", "{}", "[null]", "[1,\"a\",{}]", "{\"\":null}",
        "{\"type\":\"text\"}", "\"" + std::string(300, 'x') + "\"",
    };
    switch (below(8)) {
      case 0:
        return deep_nesting();
      default:
        return kOdd[below(kOdd.size())];
    }
  }

 private:
  /// A JSON value kept as a tree whose objects may hold a key twice and whose leaves are raw text.
  struct Node {
    enum class Kind : std::uint8_t { Raw, Array, Object } kind = Kind::Raw;
    std::string raw;
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;
  };

  static Node from_json(const codec::Json& value) {
    Node node;
    if (value.is_array()) {
      node.kind = Node::Kind::Array;
      for (const codec::Json& item : value.as_array()) node.items.push_back(from_json(item));
    } else if (value.is_object()) {
      node.kind = Node::Kind::Object;
      for (const auto& [key, member] : value.as_object()) node.members.emplace_back(key, from_json(member));
    } else {
      node.raw = codec::to_json_string(value);
    }
    return node;
  }

  static void write(std::string& out, const Node& node) {
    switch (node.kind) {
      case Node::Kind::Raw:
        out += node.raw;
        return;
      case Node::Kind::Array:
        out.push_back('[');
        for (std::size_t i = 0; i < node.items.size(); ++i) {
          if (i) out.push_back(',');
          write(out, node.items[i]);
        }
        out.push_back(']');
        return;
      case Node::Kind::Object:
        out.push_back('{');
        for (std::size_t i = 0; i < node.members.size(); ++i) {
          if (i) out.push_back(',');
          out += codec::to_json_string(codec::Json(node.members[i].first));
          out.push_back(':');
          write(out, node.members[i].second);
        }
        out.push_back('}');
        return;
    }
  }
  static std::string serialize(const Node& node) {
    std::string out;
    write(out, node);
    return out;
  }

  static void collect(Node& node, std::vector<Node*>& out) {
    out.push_back(&node);
    for (Node& item : node.items) collect(item, out);
    for (auto& member : node.members) collect(member.second, out);
  }

  std::string deep_nesting() {
    static constexpr std::size_t kDepths[] = {126, 127, 128, 129, 1000, 20000};
    const std::size_t depth = kDepths[below(std::size(kDepths))];
    if (below(2) == 0) return std::string(depth, '[') + std::string(depth, ']');
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
    out += "1";
    out += std::string(depth, '}');
    return out;
  }

  void mutate_tree(Node& root) {
    std::vector<Node*> nodes;
    collect(root, nodes);
    Node& node = *nodes[below(nodes.size())];
    std::vector<std::string> keys;
    for (Node* n : nodes) {
      for (const auto& member : n->members) keys.push_back(member.first);
    }
    switch (below(7)) {
      case 0:  // a member or item removed
        if (!node.members.empty()) {
          node.members.erase(node.members.begin() + static_cast<std::ptrdiff_t>(below(node.members.size())));
        } else if (!node.items.empty()) {
          node.items.erase(node.items.begin() + static_cast<std::ptrdiff_t>(below(node.items.size())));
        }
        return;
      case 1:  // a member given twice, the second time with the same or another value
        if (!node.members.empty()) {
          auto member = node.members[below(node.members.size())];
          if (below(2) == 0) member.second = Node{Node::Kind::Raw, odd_value(), {}, {}};
          node.members.insert(node.members.begin() + static_cast<std::ptrdiff_t>(below(node.members.size() + 1)),
                              std::move(member));
        } else if (!node.items.empty()) {
          node.items.push_back(node.items[below(node.items.size())]);
        }
        return;
      case 2:  // a key renamed, or a key of elsewhere in the document added
        if (!node.members.empty() && below(2) == 0) {
          node.members[below(node.members.size())].first = below(2) == 0 ? std::string() : "X";
        } else if (node.kind == Node::Kind::Object && !keys.empty()) {
          node.members.emplace_back(keys[below(keys.size())], Node{Node::Kind::Raw, odd_value(), {}, {}});
        }
        return;
      case 3:  // a subtree moved into another place
      {
        Node copy = *nodes[below(nodes.size())];
        node = std::move(copy);
        return;
      }
      default:  // a value of another type
        node = Node{Node::Kind::Raw, odd_value(), {}, {}};
        return;
    }
  }

  void mutate_bytes(std::string& text) {
    static constexpr char kByteList[] = "\"\\{}[],:0-.eE \n\r\t\x00\x80\xbf\xc3\xe2\xed\xf0\xf4\xff";
    static const std::string kBytes(kByteList, sizeof kByteList - 1);
    static const std::vector<std::string> kSplices = {"\\u", "\\ud800", "\\uDFFF\\uD800", "\"", "\\", "1e99999",
                                                      "-", "\xef\xbb\xbf", "\r\n", "\r", "\n\n", "data: ", ":"};
    if (text.empty()) {
      text = odd_value();
      return;
    }
    const std::size_t at = below(text.size());
    switch (below(6)) {
      case 0:
        text[at] = static_cast<char>(text[at] ^ (1 << below(8)));
        return;
      case 1:
        text[at] = kBytes[below(kBytes.size())];
        return;
      case 2:
        text.erase(at, 1 + below(std::min<std::size_t>(16, text.size() - at)));
        return;
      case 3:
        text.insert(at, kSplices[below(kSplices.size())]);
        return;
      case 4: {
        const std::size_t length = 1 + below(std::min<std::size_t>(32, text.size() - at));
        text.insert(below(text.size() + 1), text.substr(at, length));
        return;
      }
      default:
        text.resize(at);
        return;
    }
  }

  std::string vary_line_ends(std::string_view text) {
    static const std::vector<std::string> kEnds = {"\n", "\r\n", "\r", "\n\n", "\r\n\r\n", "", "\n\r"};
    const std::string& end = kEnds[below(kEnds.size())];
    const bool all = below(2) == 0;
    std::string out;
    for (char c : text) {
      if (c == '\n' && (all || below(4) == 0)) {
        out += end;
      } else {
        out.push_back(c);
      }
    }
    return out;
  }

  void mutate_data_line(std::string& text) {
    std::vector<std::pair<std::size_t, std::size_t>> payloads;  // [begin, end) of each data line's JSON
    for (std::size_t at = text.find("data: "); at != std::string::npos; at = text.find("data: ", at + 1)) {
      const std::size_t begin = at + 6;
      std::size_t end = text.find_first_of("\r\n", begin);
      if (end == std::string::npos) end = text.size();
      payloads.emplace_back(begin, end);
    }
    if (payloads.empty()) {
      mutate_bytes(text);
      return;
    }
    const auto [begin, end] = payloads[below(payloads.size())];
    const std::string payload = text.substr(begin, end - begin);
    std::string replacement;
    try {
      Node tree = from_json(codec::parse_json(payload));
      mutate_tree(tree);
      replacement = serialize(tree);
    } catch (const codec::JsonError&) {
      replacement = payload;
      mutate_bytes(replacement);
    }
    // A line feed inside the new payload would end the line early: keep it on one line.
    for (char& c : replacement) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    text.replace(begin, end - begin, replacement);
  }

  static std::vector<std::string> prefixes(std::string_view sample) {
    std::vector<std::string> out;
    for (std::size_t n = 0; n < sample.size(); ++n) out.emplace_back(sample.substr(0, n));
    return out;
  }

  std::mt19937_64 rng_;
};

}  // namespace ploven::testing
