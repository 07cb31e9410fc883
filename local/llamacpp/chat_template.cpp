// Chat templates under limits. common/jinja has no hooks of its own: a render parses the source anew
// (so that nothing is shared between renders) and puts checking nodes into the tree before it runs it:
//   - every statement of a body (template, blocks, loops, macros) and every item a loop runs over counts
//     a step; statements check the time, the caller's flag and how much stack is left, and what they
//     output counts against the bytes made;
//   - calls, filters, `+`, `~`, `*` and literals take their operands from the checking node, which can
//     then refuse a result too large before it is built (a repeated string, `range`, `join`, `replace`,
//     `indent`, `format`, `tojson` with an indent) and measures every result;
//   - a method call and an assignment to an attribute measure the object they change, so that no value
//     grows past the limit (or around itself) in place.
// The parser recurses once per bracket, block and chained operator: their nesting in the tokens is
// bounded before parsing. The render runs on a thread with a large stack; checking nodes may run inside
// each other only so deep, and stop when a third of the stack is left in any case: value-walking code of
// the engine (output, tojson, destruction) uses the rest, bounded by the depth of the values.

#include "local/llamacpp/chat_template.h"
#include "local/llamacpp/chat_template_values.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "jinja/lexer.h"
#include "jinja/parser.h"
#include "jinja/runtime.h"
#include "jinja/value.h"

namespace ploven::local::llamacpp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRenderStack = std::size_t{64} << 20;  // 3000 nested checks take about 10 MiB
constexpr std::size_t kNodeCost = 64;  // what a value costs beyond its text, in bytes

/// Thrown when a limit is passed; the engine wraps it on its way out, so the reason is kept in the budget.
struct LimitPassed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Budget {
  std::size_t value_limit = 0;
  std::uint64_t made_left = 0;
  std::uint64_t steps_left = 0;
  std::size_t max_depth = 0;
  std::size_t nesting = 0;  // checking nodes running inside each other
  std::size_t max_nesting = 0;
  Clock::time_point deadline;
  const std::atomic<bool>* cancelled = nullptr;
  const char* stack_floor = nullptr;
  std::optional<std::string> passed;
};

thread_local Budget* budget = nullptr;

[[noreturn]] void pass(std::string reason) {
  if (!budget->passed) budget->passed = reason;
  throw LimitPassed(reason);
}

void step() {
  Budget& b = *budget;
  // The frame's own address: under AddressSanitizer locals may live on a heap-allocated fake stack.
  const auto* here = static_cast<const char*>(__builtin_frame_address(0));
  if (here < b.stack_floor) pass("the template nests or recurses too deeply");
  if (b.steps_left == 0) pass("the template takes more than its steps");
  --b.steps_left;
  if (b.cancelled != nullptr && b.cancelled->load(std::memory_order_relaxed)) pass("the render was cancelled");
  if (Clock::now() > b.deadline) pass("the template takes longer than its time");
}

/// One checking node running inside the others, for as long as it lives.
struct Nested {
  Nested() {
    if (budget->nesting >= budget->max_nesting) pass("the template nests or recurses too deeply");
    ++budget->nesting;
  }
  ~Nested() { --budget->nesting; }
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;
};

void spend(std::uint64_t bytes) {
  if (bytes > budget->made_left) pass("the template makes more text than its limit");
  budget->made_left -= bytes;
}

struct Measure {
  std::uint64_t bytes = 0;  // text and nodes
  std::uint64_t text = 0;
  std::uint64_t nodes = 0;
  std::size_t depth = 0;
};

/// The size of `v` with everything it holds, stopping once it passes the value limit (a value that holds
/// itself never ends otherwise). Iterative: values may be deeply nested.
Measure measure(const jinja::value& v) {
  Measure m;
  if (!v) return m;
  const std::uint64_t cap = budget->value_limit;
  std::vector<std::pair<const jinja::value_t*, std::size_t>> stack{{v.get(), 1}};
  while (!stack.empty() && m.bytes <= cap) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (node == nullptr) continue;
    ++m.nodes;
    m.bytes += kNodeCost;
    m.depth = std::max(m.depth, depth);
    if (depth > budget->max_depth) pass("the template nests values too deeply");
    if (jinja::is_val<jinja::value_string>(node)) {
      const std::size_t length = node->val_str.length();
      m.bytes += length;
      m.text += length;
    } else if (jinja::is_val<jinja::value_array>(node)) {
      for (const auto& item : node->val_arr) stack.emplace_back(item.get(), depth + 1);
    } else if (jinja::is_val<jinja::value_object>(node)) {
      for (const auto& [key, item] : node->val_obj) {
        stack.emplace_back(key.get(), depth + 1);
        stack.emplace_back(item.get(), depth + 1);
      }
    } else if (const auto* kwarg = dynamic_cast<const jinja::value_kwarg_t*>(node)) {
      stack.emplace_back(kwarg->val.get(), depth + 1);
    }
  }
  return m;
}

/// Refuses to put `item` into `container` when `item` holds `container` already: a value that holds
/// itself is never freed, and every walk over it goes on for good.
void check_not_inside(const jinja::value& item, const jinja::value& container) {
  if (!item || !container) return;
  std::vector<const jinja::value_t*> stack{item.get()};
  std::unordered_set<const jinja::value_t*> seen;
  while (!stack.empty()) {
    const jinja::value_t* node = stack.back();
    stack.pop_back();
    if (node == nullptr || !seen.insert(node).second) continue;
    if (node == container.get()) pass("the template puts a value inside itself");
    if (seen.size() * kNodeCost > budget->value_limit) {
      pass("the template makes a value larger than " + std::to_string(budget->value_limit) + " bytes");
    }
    for (const auto& child : node->val_arr) stack.push_back(child.get());
    for (const auto& [key, child] : node->val_obj) stack.push_back(child.get());
    if (const auto* kwarg = dynamic_cast<const jinja::value_kwarg_t*>(node)) stack.push_back(kwarg->val.get());
  }
}

void check_size(const jinja::value& v) {
  if (measure(v).bytes > budget->value_limit) {
    pass("the template makes a value larger than " + std::to_string(budget->value_limit) + " bytes");
  }
}

void check_estimate(long double bytes) {
  if (bytes > static_cast<long double>(budget->value_limit)) {
    pass("the template makes a value larger than " + std::to_string(budget->value_limit) + " bytes");
  }
}

bool is_string(const jinja::value& v) { return v && jinja::is_val<jinja::value_string>(v); }
bool is_int(const jinja::value& v) { return v && jinja::is_val<jinja::value_int>(v); }
std::size_t text_length(const jinja::value& v) { return is_string(v) ? v->val_str.length() : 0; }

/// Returns the value it is given: stands in for an operand that the checking node evaluates itself.
struct Slot final : jinja::expression {
  jinja::value held;
  std::string type() const override { return "Slot"; }
  jinja::value execute_impl(jinja::context&) override { return held; }
};

/// Evaluates its `real` expression and keeps the value, for a check after the statement that uses it.
/// With `assigned` (the value an attribute assignment stores, evaluated before its object), refuses an
/// object that the value holds.
struct Recorder final : jinja::expression {
  explicit Recorder(jinja::statement_ptr real) : real(std::move(real)) {}
  jinja::statement_ptr real;
  jinja::value seen;
  const Recorder* assigned = nullptr;
  std::string type() const override { return real->type(); }
  jinja::value execute_impl(jinja::context& ctx) override {
    seen = real->execute(ctx);
    if (assigned != nullptr) check_not_inside(assigned->seen, seen);
    return seen;
  }
};

/// A call, filter, operator or literal with its operands evaluated here first.
struct Checked final : jinja::expression {
  enum class Kind { Operator, Call, Method, Filter, Literal };
  Kind kind = Kind::Literal;
  std::string name;  // the operator, function, method or filter
  jinja::statement_ptr original;
  std::vector<std::pair<jinja::statement_ptr, Slot*>> inputs;  // in the engine's order of evaluation

  std::string type() const override { return original->type(); }

  jinja::value execute_impl(jinja::context& ctx) override {
    step();
    const Nested nested;
    std::vector<jinja::value> values;
    values.reserve(inputs.size());
    for (auto& [real, slot] : inputs) {
      values.push_back(real->execute(ctx));
      slot->held = values.back();
    }
    before(values);
    jinja::value result = original->execute(ctx);
    for (auto& input : inputs) input.second->held.reset();
    check_size(result);
    if (is_string(result) && kind != Kind::Literal) spend(result->val_str.length());
    if (kind == Kind::Method && !values.empty()) check_size(values.back());  // the object, changed in place
    return result;
  }

 private:
  /// The operand a filter or method works on, and the arguments.
  std::pair<jinja::value, std::vector<jinja::value>> split(const std::vector<jinja::value>& values) const {
    if (values.empty()) return {};
    if (kind == Kind::Filter) return {values.front(), {values.begin() + 1, values.end()}};
    if (kind == Kind::Method) return {values.back(), {values.begin(), values.end() - 1}};
    return {nullptr, values};
  }

  static jinja::value argument(const std::vector<jinja::value>& args, std::size_t at, const char* keyword) {
    for (const auto& a : args) {
      if (const auto* kwarg = dynamic_cast<const jinja::value_kwarg_t*>(a.get()); kwarg != nullptr) {
        if (kwarg->key == keyword) return kwarg->val;
      }
    }
    std::size_t position = 0;
    for (const auto& a : args) {
      if (dynamic_cast<const jinja::value_kwarg_t*>(a.get()) != nullptr) continue;
      if (position++ == at) return a;
    }
    return nullptr;
  }

  void before(const std::vector<jinja::value>& values) const {
    if (kind == Kind::Operator) {
      if (values.size() != 2) return;
      const auto& [l, r] = std::pair(values[0], values[1]);
      if (name == "*") {
        if (is_string(l) && is_int(r)) check_estimate(static_cast<long double>(text_length(l)) * r->as_int());
        if (is_int(l) && is_string(r)) check_estimate(static_cast<long double>(text_length(r)) * l->as_int());
      } else if (l && r && !(l->is_numeric() && r->is_numeric())) {  // + and ~: text or lists joined
        check_estimate(static_cast<long double>(measure(l).bytes) + measure(r).bytes);
      }
      return;
    }
    if (kind == Kind::Literal) return;
    const auto [subject, args] = split(values);
    if (kind == Kind::Method && name == "append" && !args.empty()) check_not_inside(args.front(), subject);
    if (kind == Kind::Call && name == "range") {
      check_range(args);
      return;
    }
    if (name == "join" && subject && jinja::is_val<jinja::value_array>(subject)) {
      const jinja::value separator = argument(args, 0, "d");
      check_estimate(static_cast<long double>(measure(subject).bytes) +
                     static_cast<long double>(subject->val_arr.size()) * text_length(separator));
    } else if (name == "replace" && is_string(subject)) {
      const std::size_t length = text_length(subject);
      const std::size_t old = text_length(argument(args, 0, "old"));
      const std::size_t with = text_length(argument(args, 1, "new"));
      check_estimate(length + (static_cast<long double>(length) / std::max<std::size_t>(old, 1) + 1) * with);
    } else if (name == "indent" && is_string(subject)) {
      const jinja::value width = argument(args, 0, "width");
      const long double each = is_int(width) ? std::max<long double>(0, width->as_int()) : text_length(width);
      const std::string text = subject->val_str.str();
      const auto lines = static_cast<long double>(std::count(text.begin(), text.end(), '\n') + 1);
      check_estimate(text.size() + lines * each);
    } else if (name == "format" && is_string(subject)) {
      long double total = text_length(subject);
      for (const auto& a : args) total += measure(a).bytes;
      check_estimate(total);
    } else if (name == "tojson" || name == "string" || name == "safe") {
      const jinja::value indent = argument(args, kind == Kind::Call ? 1 : 0, "indent");
      const Measure m = measure(subject ? subject : argument(args, 0, "x"));
      const long double each = is_int(indent) ? std::max<long double>(0, indent->as_int()) : 0;
      check_estimate(2.0L * m.bytes + static_cast<long double>(m.nodes) * m.depth * each);
    }
  }

  void check_range(const std::vector<jinja::value>& args) const {
    if (args.empty() || args.size() > 3) return;  // the engine refuses these
    for (const auto& a : args) {
      if (!is_int(a)) return;
    }
    __int128 start = 0;
    __int128 stop = args[0]->as_int();
    __int128 by = 1;
    if (args.size() >= 2) {
      start = args[0]->as_int();
      stop = args[1]->as_int();
    }
    if (args.size() == 3) by = args[2]->as_int();
    if (by == 0) return;
    __int128 count = 0;
    if (by > 0 && stop > start) count = (stop - start + by - 1) / by;
    if (by < 0 && stop < start) count = (start - stop - by - 1) / -by;
    // The engine counts with 64-bit numbers: a last step past their range would wrap around.
    const __int128 after = start + count * by;
    if (after > std::numeric_limits<std::int64_t>::max() || after < std::numeric_limits<std::int64_t>::min() ||
        count > static_cast<__int128>(budget->steps_left) ||
        count * static_cast<__int128>(kNodeCost) > static_cast<__int128>(budget->value_limit)) {
      const bool huge = count > static_cast<__int128>(std::numeric_limits<std::int64_t>::max());
      pass("the template asks for a range of " +
           (huge ? std::string("more than 2^63") : std::to_string(static_cast<std::int64_t>(count))) + " items");
    }
    budget->steps_left -= static_cast<std::uint64_t>(count);
  }
};

/// What a loop runs over: each item is a step.
struct Iterations final : jinja::expression {
  explicit Iterations(jinja::statement_ptr real) : real(std::move(real)) {}
  jinja::statement_ptr real;
  std::string type() const override { return real->type(); }
  jinja::value execute_impl(jinja::context& ctx) override {
    jinja::value items = real->execute(ctx);
    std::size_t count = 0;
    if (items && jinja::is_val<jinja::value_array>(items)) count = items->val_arr.size();
    if (items && jinja::is_val<jinja::value_object>(items)) count = items->val_obj.size();
    if (count > budget->steps_left) pass("the template takes more than its steps");
    budget->steps_left -= count;
    return items;
  }
};

/// One statement of a body: a step, and what it outputs counted.
struct Step final : jinja::statement {
  explicit Step(jinja::statement_ptr inner) : inner(std::move(inner)) {}
  jinja::statement_ptr inner;
  Recorder* changed = nullptr;  // the object an attribute assignment changes

  std::string type() const override { return inner->type(); }
  jinja::value execute_impl(jinja::context& ctx) override {
    step();
    const Nested nested;
    jinja::value out = inner->execute(ctx);
    const Measure m = measure(out);
    if (m.bytes > budget->value_limit) {
      pass("the template makes a value larger than " + std::to_string(budget->value_limit) + " bytes");
    }
    spend(m.text);
    if (changed != nullptr) {
      check_size(changed->seen);
      changed->seen.reset();
    }
    return out;
  }
};

// ---- putting the checks into the tree

template <typename T>
T* as(const jinja::statement_ptr& node) {
  return dynamic_cast<T*>(node.get());
}

void expression(jinja::statement_ptr& node);
void body(jinja::statements& statements);

/// The children of a macro's or caller's parameter list that are evaluated: default values.
void parameters(jinja::statements& args) {
  for (auto& arg : args) {
    if (auto* keyword = as<jinja::keyword_argument_expression>(arg)) expression(keyword->val);
  }
}

/// Moves `real` into the checking node's inputs and leaves a slot in its place.
void take(Checked& checked, jinja::statement_ptr& real) {
  auto slot = std::make_unique<Slot>();
  slot->pos = real->pos;
  checked.inputs.emplace_back(std::move(real), slot.get());
  real = std::move(slot);
}

std::unique_ptr<Checked> checked(Checked::Kind kind, std::string name, jinja::statement_ptr& node) {
  auto out = std::make_unique<Checked>();
  out->kind = kind;
  out->name = std::move(name);
  out->pos = node->pos;
  return out;
}

// `node` gives way to `check`, which keeps it as the node it evaluates.
void replace_by(jinja::statement_ptr& node, std::unique_ptr<Checked> check) {
  check->original = std::move(node);
  node = std::move(check);
}

void call_expression(jinja::statement_ptr& node, jinja::call_expression& call) {
  for (auto& arg : call.args) expression(arg);
  auto* method = as<jinja::member_expression>(call.callee);
  std::unique_ptr<Checked> check;
  if (method != nullptr && !method->computed && as<jinja::identifier>(method->property) != nullptr) {
    expression(method->object);
    check = checked(Checked::Kind::Method, as<jinja::identifier>(method->property)->val, node);
    for (auto& arg : call.args) take(*check, arg);
    take(*check, method->object);
  } else {
    expression(call.callee);
    const auto* function = as<jinja::identifier>(call.callee);
    check = checked(Checked::Kind::Call, function != nullptr ? function->val : "", node);
    for (auto& arg : call.args) take(*check, arg);
  }
  replace_by(node, std::move(check));
}

void filter_expression(jinja::statement_ptr& node, jinja::filter_expression& filter) {
  expression(filter.operand);
  std::string name;
  auto* with_args = as<jinja::call_expression>(filter.filter);
  if (with_args != nullptr) {
    for (auto& arg : with_args->args) expression(arg);
    if (const auto* id = as<jinja::identifier>(with_args->callee)) name = id->val;
  } else if (const auto* id = as<jinja::identifier>(filter.filter)) {
    name = id->val;
  }
  auto check = checked(Checked::Kind::Filter, name, node);
  if (filter.operand) take(*check, filter.operand);
  if (with_args != nullptr) {
    for (auto& arg : with_args->args) take(*check, arg);
  }
  replace_by(node, std::move(check));
}

// The nodes that make values the engine may grow without bound (calls, filters, concatenations and
// repetitions, literals): checked after their children. False for any other node.
bool value_expression(jinja::statement_ptr& node) {
  jinja::statement* raw = node.get();
  if (auto* call = dynamic_cast<jinja::call_expression*>(raw)) {
    call_expression(node, *call);
  } else if (auto* filter = dynamic_cast<jinja::filter_expression*>(raw)) {
    filter_expression(node, *filter);
  } else if (auto* binary = dynamic_cast<jinja::binary_expression*>(raw)) {
    expression(binary->left);
    expression(binary->right);
    const std::string& op = binary->op.value;
    if (op == "+" || op == "~" || op == "*") {
      auto check = checked(Checked::Kind::Operator, op, node);
      take(*check, binary->left);
      take(*check, binary->right);
      replace_by(node, std::move(check));
    }
  } else if (auto* array = dynamic_cast<jinja::array_literal*>(raw)) {
    for (auto& item : array->val) expression(item);
    replace_by(node, checked(Checked::Kind::Literal, "", node));
  } else if (auto* tuple = dynamic_cast<jinja::tuple_literal*>(raw)) {
    for (auto& item : tuple->val) expression(item);
    replace_by(node, checked(Checked::Kind::Literal, "", node));
  } else if (auto* object = dynamic_cast<jinja::object_literal*>(raw)) {
    for (auto& [key, item] : object->val) {
      expression(key);
      expression(item);
    }
    replace_by(node, checked(Checked::Kind::Literal, "", node));
  } else {
    return false;
  }
  return true;
}

// The other expressions: only their children are checked. False for a node that is not one of them.
bool inner_expression(jinja::statement* raw) {
  if (auto* member = dynamic_cast<jinja::member_expression*>(raw)) {
    expression(member->object);
    if (member->computed) {
      if (auto* slice = as<jinja::slice_expression>(member->property)) {
        expression(slice->start_expr);
        expression(slice->stop_expr);
        expression(slice->step_expr);
      } else {
        expression(member->property);
      }
    }
  } else if (auto* test = dynamic_cast<jinja::test_expression*>(raw)) {
    expression(test->operand);
    if (auto* with_args = as<jinja::call_expression>(test->test)) {
      for (auto& arg : with_args->args) expression(arg);
    }
  } else if (auto* select = dynamic_cast<jinja::select_expression*>(raw)) {
    expression(select->lhs);
    expression(select->test);
  } else if (auto* ternary = dynamic_cast<jinja::ternary_expression*>(raw)) {
    expression(ternary->condition);
    expression(ternary->true_expr);
    expression(ternary->false_expr);
  } else if (auto* unary = dynamic_cast<jinja::unary_expression*>(raw)) {
    expression(unary->argument);
  } else if (auto* keyword = dynamic_cast<jinja::keyword_argument_expression*>(raw)) {
    expression(keyword->val);
  } else if (auto* spread = dynamic_cast<jinja::spread_expression*>(raw)) {
    expression(spread->argument);
  } else {
    return false;
  }
  return true;
}

// A loop's items are counted as the loop takes them.
void for_statement(jinja::for_statement& loop) {
  const auto counted = [](jinja::statement_ptr& items) {
    expression(items);
    auto wrapped = std::make_unique<Iterations>(std::move(items));
    wrapped->pos = wrapped->real->pos;
    items = std::move(wrapped);
  };
  if (auto* filtered = as<jinja::select_expression>(loop.iterable)) {
    counted(filtered->lhs);
    expression(filtered->test);
  } else {
    counted(loop.iterable);
  }
  body(loop.body);
  body(loop.default_block);
}

// The statements with expressions and bodies of their own.
void statement(jinja::statement* raw) {
  if (auto* branch = dynamic_cast<jinja::if_statement*>(raw)) {
    expression(branch->test);
    body(branch->body);
    body(branch->alternate);
  } else if (auto* loop = dynamic_cast<jinja::for_statement*>(raw)) {
    for_statement(*loop);
  } else if (auto* set = dynamic_cast<jinja::set_statement*>(raw)) {
    expression(set->val);
    body(set->body);
  } else if (auto* macro = dynamic_cast<jinja::macro_statement*>(raw)) {
    parameters(macro->args);
    body(macro->body);
  } else if (auto* call_block = dynamic_cast<jinja::call_statement*>(raw)) {
    if (auto* call = as<jinja::call_expression>(call_block->call)) {
      for (auto& arg : call->args) expression(arg);
    }
    parameters(call_block->caller_args);
    body(call_block->body);
  } else if (auto* filter_block = dynamic_cast<jinja::filter_statement*>(raw)) {
    if (auto* call = as<jinja::call_expression>(filter_block->filter)) {
      for (auto& arg : call->args) expression(arg);
    }
    body(filter_block->body);
  }
}

/// A node at a place where the engine only evaluates it: its children first, then the node itself
/// replaced by a checking node where it makes values.
void expression(jinja::statement_ptr& node) {
  if (!node) return;
  if (value_expression(node)) return;
  if (inner_expression(node.get())) return;
  statement(node.get());
}

void body(jinja::statements& statements) {
  for (auto& statement : statements) {
    Recorder* changed = nullptr;
    if (auto* set = as<jinja::set_statement>(statement)) {
      if (auto* member = as<jinja::member_expression>(set->assignee); member != nullptr && member->object) {
        expression(member->object);
        auto recorder = std::make_unique<Recorder>(std::move(member->object));
        recorder->pos = recorder->real->pos;
        changed = recorder.get();
        member->object = std::move(recorder);
        if (set->val) {
          expression(set->val);
          auto value = std::make_unique<Recorder>(std::move(set->val));
          value->pos = value->real->pos;
          changed->assigned = value.get();
          set->val = std::move(value);
        }
      }
    }
    expression(statement);
    auto wrapped = std::make_unique<Step>(std::move(statement));
    wrapped->pos = wrapped->inner->pos;
    wrapped->changed = changed;
    statement = std::move(wrapped);
  }
}

// ---- nesting of the source

// A `set` tag opens a block unless it assigns: `tokens[i]` is the word after its `{%`.
bool set_opens_block(const std::vector<jinja::token>& tokens, std::size_t i) {
  using jinja::token;
  for (std::size_t j = i + 1; j < tokens.size() && tokens[j].t != token::close_statement &&
                              tokens[j].t != token::open_statement && tokens[j].t != token::open_expression;
       ++j) {
    if (tokens[j].t == token::equals) return false;
  }
  return true;
}

// The blocks open at a place of the source, each with the `elif`s it holds (each a level deeper).
struct OpenBlocks {
  std::vector<std::size_t> levels;
  std::size_t depth = 0;

  // The statement tag whose first word is `tokens[i]`.
  void tag(const std::vector<jinja::token>& tokens, std::size_t i) {
    const std::string& word = tokens[i].value;
    const bool opens = word == "if" || word == "for" || word == "macro" || word == "call" || word == "filter" ||
                       (word == "set" && set_opens_block(tokens, i));
    if (opens) {
      levels.push_back(1);
      ++depth;
    } else if (word == "elif" && !levels.empty()) {
      ++levels.back();
      ++depth;
    } else if ((word == "endif" || word == "endfor" || word == "endmacro" || word == "endcall" ||
                word == "endfilter" || word == "endset") &&
               !levels.empty()) {
      depth -= levels.back();
      levels.pop_back();
    }
  }
};

/// Refuses a source whose brackets, blocks and chained operators nest deeper than `limit`: the parser
/// recurses once for each of them.
void check_nesting(const jinja::lexer_result& lexed, std::size_t limit) {
  using jinja::token;
  const auto& tokens = lexed.tokens;
  std::size_t brackets = 0;
  OpenBlocks blocks;
  std::size_t chain = 0;  // chained operators of the current tag
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const token& t = tokens[i];
    switch (t.t) {
      case token::open_statement:
        chain = 0;
        if (i + 1 < tokens.size() && tokens[i + 1].t == token::identifier) blocks.tag(tokens, ++i);
        break;
      case token::open_expression:
        chain = 0;
        break;
      case token::close_statement:
      case token::close_expression:
        chain = 0;
        brackets = 0;
        break;
      case token::open_paren:
        if (i > 0 && (tokens[i - 1].t == token::close_paren || tokens[i - 1].t == token::close_square_bracket)) ++chain;
        ++brackets;
        break;
      case token::open_square_bracket:
      case token::open_curly_bracket:
        ++brackets;
        break;
      case token::close_paren:
      case token::close_square_bracket:
      case token::close_curly_bracket:
        if (brackets > 0) --brackets;
        break;
      case token::identifier:
        if (t.value == "not" || t.value == "if" || t.value == "else") ++chain;
        break;
      default:
        break;
    }
    if (brackets + blocks.depth + chain > limit) {
      throw ChatTemplateError("the chat template nests more than " + std::to_string(limit) + " levels deep");
    }
  }
}

/// `source` with each CR LF as LF, as the lexer reads it: the lexer's own pass erases them one at a time,
/// which takes the square of the length.
std::string without_crlf(std::string source) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\r' && i + 1 < source.size() && source[i + 1] == '\n') continue;
    source[kept++] = source[i];
  }
  source.resize(kept);
  return source;
}

jinja::program parse(const std::string& source, std::size_t nesting) {
  try {
    jinja::lexer lexer;
    const jinja::lexer_result lexed = lexer.tokenize(source);
    check_nesting(lexed, nesting);
    return jinja::parse_from_tokens(lexed);
  } catch (const ChatTemplateError&) {
    throw;
  } catch (const std::exception& error) {
    throw ChatTemplateError(std::string("the chat template does not parse: ") + error.what());
  }
}

// ---- a thread with a large stack

struct Job {
  std::function<void(const char* stack_low, std::size_t stack_size)> work;
  std::exception_ptr error;
};

void* run_job(void* argument) {
  auto* job = static_cast<Job*>(argument);
  try {
    pthread_attr_t attributes;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstack(&attributes, &low, &size);
      pthread_attr_destroy(&attributes);
    }
    job->work(static_cast<const char*>(low), size);
  } catch (...) {
    job->error = std::current_exception();
  }
  return nullptr;
}

/// Runs `work` on a new thread with a stack of kRenderStack bytes and waits for it; rethrows its error.
void on_large_stack(std::function<void(const char*, std::size_t)> work) {
  Job job{std::move(work), nullptr};
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) throw ChatTemplateError("no thread for the chat template");
  pthread_attr_setstacksize(&attributes, kRenderStack);
  pthread_t thread;
  const int code = pthread_create(&thread, &attributes, &run_job, &job);
  pthread_attr_destroy(&attributes);
  if (code != 0) throw ChatTemplateError("no thread for the chat template");
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace

ChatTemplate::ChatTemplate(std::string source, ChatTemplateLimits limits)
    : source_(std::move(source)), limits_(limits) {
  if (source_.size() > limits_.max_source_bytes) {
    throw ChatTemplateError("the chat template is longer than " + std::to_string(limits_.max_source_bytes) + " bytes");
  }
  source_ = without_crlf(std::move(source_));
  on_large_stack([&](const char*, std::size_t) { (void)parse(source_, limits_.max_nesting); });
}

PromptParts ChatTemplate::render(const std::vector<ChatMessageInput>& messages, const std::string& bos_token,
                                 const std::string& eos_token, const std::atomic<bool>* cancelled) const {
  std::size_t text = bos_token.size() + eos_token.size();
  for (const ChatMessageInput& message : messages) text += message.text.size() + 16;
  PromptParts parts;
  on_large_stack([&](const char* stack_low, std::size_t stack_size) {
    Budget local;
    local.value_limit = 2 * text + limits_.extra_bytes;
    local.made_left = limits_.made_bytes_factor * local.value_limit;
    local.steps_left = limits_.max_steps;
    local.max_depth = limits_.max_value_depth;
    local.max_nesting = limits_.max_recursion;
    local.deadline = Clock::now() + limits_.max_time;
    local.cancelled = cancelled;
    // Stop with a third of the stack left: what the engine does between two checks, and its walks over
    // values (as deep as max_value_depth), run in that.
    local.stack_floor = stack_low != nullptr ? stack_low + stack_size / 3 : nullptr;
    budget = &local;
    struct Reset {
      ~Reset() { budget = nullptr; }
    } reset;
    try {
      jinja::program program = parse(source_, limits_.max_nesting);
      body(program.body);
      jinja::context context(source_);
      set_chat_values(context, messages, bos_token, eos_token);
      jinja::runtime runtime(context);
      const jinja::value results = runtime.execute(program);
      if (measure(results).bytes > local.value_limit) {
        pass("the template output is larger than " + std::to_string(local.value_limit) + " bytes");
      }
      parts = prompt_parts(results);
    } catch (const ChatTemplateError&) {
      throw;
    } catch (const std::exception& error) {
      if (local.passed) throw ChatTemplateError(*local.passed);
      throw ChatTemplateError(std::string("the chat template failed: ") + error.what());
    }
  });
  return parts;
}

}  // namespace ploven::local::llamacpp
