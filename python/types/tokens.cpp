/*
 * Gives Python a base class for token counters, two counters derived from it, and two module
 * functions that estimate without a counter. A call binds its arguments, converts them to native
 * text or chat messages and hands them to the counting code in llm::tokens; the counters add the
 * settings held by the instance. The base class checks its argument and then reports that the
 * method was not overridden. Method tables and stub records come from one shared helper, so the
 * classes keep the same interface. The BPE counter gives up the interpreter lock while it counts
 * long input.
 */
#include "python/types/tokens.h"

#include <limits>
#include <span>
#include <string>

#include "llm/tokens/counter.h"
#include "llm/tokens/models.h"
#include "python/abstract_base.h"
#include "python/add_classes.h"
#include "python/argument_checks.h"
#include "python/bind/gil.h"
#include "python/registry.h"
#include "python/types/chat_window.h"
#include "python/types/classes.h"

namespace ploven::py {

namespace {

// Used by EstimateCounter when no ratio is given, and by both module functions, which have no
// ratio argument.
constexpr double kDefaultCharsPerToken = 3.5;
// Repeated as the literal 128000 in the docstrings below, which cannot refer to the constant;
// change them together.
constexpr std::uint64_t kDefaultContextSize = 128000;

// An integer argument (or an object with __index__) from 0 to 2^64 - 1, through the shared integer reader:
// TypeError naming it otherwise, OverflowError out of range.
std::uint64_t extract_count(PyObject* value, ArgName where) { return u64_argument(value, where.name); }

// The parameter names of the two counting methods whose parameters the base names with a leading
// underscore (it leaves them unused), and their docstrings, which start with the names.
struct CounterParams {
  // The names reach the stub records through `text` and `messages`, and the runtime signature
  // through the docstrings. The binding uses the Param arrays further down, which must agree with
  // both.
  const char* text;
  const char* messages;
  const char* count_tokens_doc;
  const char* count_message_tokens_doc;
};

// A macro and not a function, because adjacent string literals are joined at compile time and the
// docstrings must be plain constant char pointers. The part before "--" is what Python reads as
// the signature, as in "count_tokens($self, _text)".
#define PLOVEN_COUNTER_PARAMS(text, messages)                                             \
  {text, messages, "count_tokens($self, " text ")\n--\n\nCount tokens in a raw text string.", \
   "count_message_tokens($self, " messages ")\n--\n\n"                                     \
   "Count tokens for a list of chat messages, including per-message overhead."}
constexpr CounterParams kBaseParams = PLOVEN_COUNTER_PARAMS("_text", "_messages");
constexpr CounterParams kCounterParams = PLOVEN_COUNTER_PARAMS("text", "messages");
#undef PLOVEN_COUNTER_PARAMS

// The four counting methods of the base and of both counters, with their stub records, set on `s`.
template <FastBody CountTokens, FastBody CountMessageTokens, FastBody RemainingTokens, NoArgsBody ContextSize>
void set_counter_methods(ClassSpec& s, const CounterParams& params) {
  // Assigns the methods, and the stub records below, instead of appending. Anything already in
  // those two lists is lost, so callers add the constructor's stub record after this call.
  s.methods = {
      method<CountTokens>("count_tokens", params.count_tokens_doc),
      method<CountMessageTokens>("count_message_tokens", params.count_message_tokens_doc),
      method<RemainingTokens>("remaining_tokens",
                              "remaining_tokens($self, messages)\n--\n\n"
                              "Number of tokens remaining after the given prompt."),
      noargs_method<ContextSize>(
          "context_size",
          "context_size($self)\n--\n\nMaximum context window size (tokens) for the model this counter targets."),
  };
  using namespace stub;
  const Type chat = sequence(own("ChatMessage"));
  s.stub = {method("count_tokens", {{params.text, str()}}, integer()),
            method("count_message_tokens", {{params.messages, chat}}, integer()),
            method("remaining_tokens", {{"messages", chat}}, integer()),
            method("context_size", {}, integer())};
}

// ---- TokenCounter ----

constexpr Param kTextParam[] = {{"_text"}};
constexpr Signature kBaseCountTokens("count_tokens", kTextParam);

// There is no return statement, so the helper must leave by throwing. The signature goes along
// with the raw arguments so that it can check the call as well as refuse it.
Ref base_count_tokens(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  refuse_with_text_argument(kBaseCountTokens, args, nargs, kwnames, "subclass must override count_tokens()");
}

constexpr Param kMessagesParam[] = {{"_messages"}};
constexpr Signature kBaseCountMessages("count_message_tokens", kMessagesParam);
constexpr Param kRemainingParam[] = {{"messages"}};
constexpr Signature kBaseRemaining("remaining_tokens", kRemainingParam);

Ref base_count_message_tokens(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Called for its checks and the result dropped: a wrong argument count or a value that is not a
  // message list raises its own error, before the one about overriding.
  extract_chat_messages(bind<1>(kBaseCountMessages, args, nargs, kwnames)[0], {"count_message_tokens", "_messages"});
  throw_not_overridden("subclass must override count_message_tokens()");
}

// The base's remaining_tokens does not call the subclass's count: it fails as count_message_tokens does.
Ref base_remaining_tokens(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  extract_chat_messages(bind<1>(kBaseRemaining, args, nargs, kwnames)[0], {"remaining_tokens", "messages"});
  // The message names count_message_tokens although remaining_tokens was called. A subclass that
  // overrides the count still gets this error unless it overrides remaining_tokens too.
  throw_not_overridden("subclass must override count_message_tokens()");
}

// Takes no arguments, so there is nothing to check before refusing.
Ref base_context_size(PyObject*) { throw_not_overridden("subclass must override context_size()"); }

const ClassSpec& token_counter_spec() {
  static const ClassSpec spec = [] {
    // The base is made to be subclassed from Python, and its constructor comes from the shared
    // argumentless_base_new, not from a function here.
    ClassSpec s = subclassable_base_spec(
        "TokenCounter",
        "TokenCounter()\n--\n\n"
        "Abstract base class for token counters.\n\n"
        "Subclasses override ``count_tokens``, ``count_message_tokens`` and\n"
        "``context_size``.\n\n"
        "Example:\n"
        "```text\n"
        ">>> class WordCounter(TokenCounter):\n"
        "...     def count_tokens(self, text): return len(text.split())\n"
        "...     def count_message_tokens(self, messages): return sum(4 for _ in messages) + 3\n"
        "...     def context_size(self): return 8192\n"
        "```",
        &argumentless_base_new);
    set_counter_methods<base_count_tokens, base_count_message_tokens, base_remaining_tokens, base_context_size>(
        s, kBaseParams);
    // Must follow set_counter_methods, which overwrites the stub list.
    s.stub.push_back(stub::constructor({}));
    return s;
  }();
  return spec;
}

// The specs store this function and not the type itself, so the base type is fetched when a
// subclass needs it and not while the spec is being filled.
PyObject* token_counter_base() { return reinterpret_cast<PyObject*>(token_counter_type.get()); }

/// A counter class over the engine value `V` an instance holds: a subclass of `TokenCounter` made by
/// `New` (typed by `constructor_record`), with the four counting methods.
template <class V, NewBody New, FastBody CountTokens, FastBody CountMessageTokens, FastBody RemainingTokens,
          NoArgsBody ContextSize>
ClassSpec counter_spec(const char* name, const char* doc, stub::Record constructor_record) {
  ClassSpec s = instance_spec<V>(name, doc);
  // Makes isinstance(counter, TokenCounter) true for both counters. The base's refusing methods
  // are hidden, as the four bodies given here replace them on the subclass.
  s.base = &token_counter_base;
  s.slots.push_back(constructor<New>());
  set_counter_methods<CountTokens, CountMessageTokens, RemainingTokens, ContextSize>(s, kCounterParams);
  // Added last for the same reason as in the base: the helper above replaces the whole stub list.
  s.stub.push_back(std::move(constructor_record));
  return s;
}

// ---- EstimateCounter ----

struct Estimate {
  // The two settings are independent: the ratio drives the counting, and the context size is used
  // for remaining_tokens and context_size.
  double chars_per_token;
  std::uint64_t context_size;
};

// Reads the instance memory with no type check, so it is meant for `self` of this class's own
// methods, where Python has already checked the type.
const Estimate& estimate_of(PyObject* self) { return *reinterpret_cast<Instance<Estimate>*>(self)->value; }

// The order seen by Python is context size first, the reverse of the members of Estimate; bound[0]
// is therefore the context size and bound[1] the ratio.
constexpr Param kEstimateParams[] = {{"context_size", false}, {"chars_per_token", false}};
constexpr Signature kEstimateSignature("EstimateCounter", kEstimateParams);

Ref estimate_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<2> bound = bind_tuple<2>(kEstimateSignature, args, kwargs);
  // Starts from the defaults in member order, ratio first; arguments that are present then replace
  // them.
  Estimate estimate{kDefaultCharsPerToken, kDefaultContextSize};
  if (bound[0] != nullptr) estimate.context_size = extract_count(bound[0], {"EstimateCounter", "context_size"});
  // None means the default ratio here, as the signature shows chars_per_token=None. The context
  // size has no such case, and None for it is refused as not an integer.
  if (bound[1] != nullptr && bound[1] != Py_None) {
    estimate.chars_per_token = PyFloat_AsDouble(bound[1]);
    // -1.0 alone does not prove a failure, so a pending Python error is needed too.
    if (estimate.chars_per_token == -1.0 && PyErr_Occurred()) {
      // Only a TypeError is reworded to name the argument; an OverflowError or an error raised by
      // the object's __float__ passes through as it is.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
      clear_error_for_fallback();
      throw_wrong_type({"EstimateCounter", "chars_per_token"}, "float", bound[1]);
    }
  }
  return wrap(type, std::make_shared<Estimate>(estimate));
}

constexpr Param kPlainTextParam[] = {{"text"}};
constexpr Signature kCountTokens("count_tokens", kPlainTextParam);

Ref estimate_count_tokens(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The view refers to the caller's str and not to the temporary binding, so it is still valid on
  // the next line.
  const std::string_view text = extract_string_view(bind<1>(kCountTokens, args, nargs, kwnames)[0], {"count_tokens", "text"});
  // Only the length of the text and the ratio go into the estimate, so two texts of equal length
  // give the same count.
  return to_python(llm::tokens::estimate_tokens(text.size(), estimate_of(self).chars_per_token));
}

constexpr Param kPlainMessagesParam[] = {{"messages"}};
constexpr Signature kCountMessages("count_message_tokens", kPlainMessagesParam);
// Shares the parameter list with kCountMessages but has its own function name, so a binding error
// names the method that was called.
constexpr Signature kRemaining("remaining_tokens", kPlainMessagesParam);

// Shared by the message methods of both counters. The function name for errors comes from the
// signature, so the caller has to pass the one of its own method. The result is a native list
// owned by the caller, no longer tied to the Python one.
std::vector<llm::ChatMessage> messages_argument(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
  return extract_chat_messages(bind<1>(signature, args, nargs, kwnames)[0], {signature.function(), "messages"});
}

// Stops at 0, because unsigned subtraction would wrap to a huge number. With a context of 128000,
// 100 used tokens leave 127900, while 128000 or 130000 leave 0.
std::uint64_t remaining(std::uint64_t context_size, std::uint64_t used) {
  return used >= context_size ? 0 : context_size - used;
}

Ref estimate_count_message_tokens(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto messages = messages_argument(kCountMessages, args, nargs, kwnames);
  return to_python(llm::tokens::estimate_message_tokens(messages, estimate_of(self).chars_per_token));
}

// Counts with the same function and ratio as count_message_tokens, so the two methods agree: the
// result is the context size less that count, but at least 0.
Ref estimate_remaining_tokens(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto messages = messages_argument(kRemaining, args, nargs, kwnames);
  const Estimate& estimate = estimate_of(self);
  return to_python(remaining(estimate.context_size,
                             llm::tokens::estimate_message_tokens(messages, estimate.chars_per_token)));
}

Ref estimate_context_size(PyObject* self) { return to_python(estimate_of(self).context_size); }

const ClassSpec& estimate_counter_spec() {
  static const ClassSpec spec =
      counter_spec<Estimate, estimate_new, estimate_count_tokens, estimate_count_message_tokens,
                   estimate_remaining_tokens, estimate_context_size>(
          "EstimateCounter",
          "EstimateCounter(context_size=128000, chars_per_token=None)\n--\n\n"
          "Lightweight heuristic token counter (chars-per-token ratio).\n\n"
          "The default ratio of 3.5 characters per token approximates English BPE\n"
          "tokenisation and needs no data files.",
          stub::constructor({{"context_size", stub::integer()}, {"chars_per_token", stub::optional(stub::floating())}}));
  return spec;
}

// ---- TiktokenCounter ----

using llm::tokens::TiktokenCounter;

// Like estimate_of, relies on Python having checked the type of `self`.
const TiktokenCounter& tiktoken_of(PyObject* self) {
  return *reinterpret_cast<Instance<TiktokenCounter>*>(self)->value;
}

// Required and keyword-only: TiktokenCounter(model="...") works, while a positional model is
// refused.
constexpr Param kModelParam[] = {{"model", true, true}};
constexpr Signature kTiktokenSignature("TiktokenCounter", kModelParam);

Ref tiktoken_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<1> bound = bind_tuple<1>(kTiktokenSignature, args, kwargs);
  const std::string_view model = extract_string_view(bound[0], {"TiktokenCounter", "model"});
  // The counter is built before wrap is called, so if its constructor throws no Python instance is
  // made.
  return wrap(type, std::make_shared<TiktokenCounter>(model));
}

// Counting a long text takes a while, so other Python threads run meanwhile; below this size taking the
// lock back could cost more than the count. What is counted stays put while the lock is free: the UTF-8 of
// the caller's immutable str, or the message list's own copy.
constexpr std::size_t kCountUnlockedFrom = 16 * 1024;

// The callable may run without the interpreter lock, so it must not touch Python objects: the
// callers convert the arguments before and the result after. It is the same count either way; just
// the locking differs.
template <class Count>
std::uint64_t count_unlocked_when_long(std::size_t text_size, Count count) {
  // A text of 16383 bytes is counted with the lock held, one of 16384 bytes without it.
  if (text_size < kCountUnlockedFrom) return count();
  // Has to be a named object: its scope is what keeps the lock free, until after the count on the
  // next line has finished. A temporary would take the lock back before counting began.
  const GilRelease unlocked;
  return count();
}

// A cheap measure of the work ahead, used only to decide about the lock; it does not enter the
// count. Messages without text add nothing, so a list made up of such messages is counted with the
// lock held.
std::size_t text_size(std::span<const llm::ChatMessage> messages) {
  std::size_t size = 0;
  for (const llm::ChatMessage& message : messages) {
    if (const auto text = message.text()) size += text->size();
  }
  return size;
}

Ref tiktoken_count_tokens(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const std::string_view text = extract_string_view(bind<1>(kCountTokens, args, nargs, kwnames)[0], {"count_tokens", "text"});
  const TiktokenCounter& counter = tiktoken_of(self);
  // The lambda captures by reference, which works because it is called before this function
  // returns. to_python stays outside it, since making a Python int needs the lock.
  return to_python(count_unlocked_when_long(text.size(), [&] { return counter.count_tokens(text); }));
}

Ref tiktoken_count_message_tokens(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The messages are copied into native form while the lock is held; counting then needs nothing
  // from the Python list, which other threads may change meanwhile.
  const auto messages = messages_argument(kCountMessages, args, nargs, kwnames);
  const TiktokenCounter& counter = tiktoken_of(self);
  return to_python(count_unlocked_when_long(text_size(messages), [&] { return counter.count_message_tokens(messages); }));
}

Ref tiktoken_remaining_tokens(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto messages = messages_argument(kRemaining, args, nargs, kwnames);
  const TiktokenCounter& counter = tiktoken_of(self);
  // The counter does the subtraction itself from the context size it holds, so `remaining` is not
  // used here. The lock is handled as for a plain count, as the messages are counted in this call
  // too.
  return to_python(count_unlocked_when_long(text_size(messages), [&] { return counter.remaining_tokens(messages); }));
}

Ref tiktoken_context_size(PyObject* self) { return to_python(tiktoken_of(self).context_size()); }

const ClassSpec& tiktoken_counter_spec() {
  // Supplies its own bodies for the four methods, so none of the refusing ones from the base is
  // reached through this class.
  static const ClassSpec spec =
      counter_spec<TiktokenCounter, tiktoken_new, tiktoken_count_tokens, tiktoken_count_message_tokens,
                   tiktoken_remaining_tokens, tiktoken_context_size>(
          "TiktokenCounter", "TiktokenCounter(*, model)\n--\n\nExact BPE token counter for OpenAI models.",
          stub::constructor({{"model", stub::str()}}));
  return spec;
}

// ---- module functions ----

constexpr Param kEstimateTokensParams[] = {{"text"}, {"context_size", false}};
constexpr Signature kEstimateTokensSignature("estimate_tokens", kEstimateTokensParams);

// A one-off estimate at the default ratio, with no counter instance to create.
Ref estimate_tokens_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<2> bound = bind<2>(kEstimateTokensSignature, args, nargs, kwnames);
  const std::string_view text = extract_string_view(bound[0], {"estimate_tokens", "text"});
  // Checked and then dropped: a wrong type or a negative number still raises, but a valid context
  // size does not change the result.
  if (bound[1] != nullptr) extract_count(bound[1], {"estimate_tokens", "context_size"});
  // For "Hello, world!" the length is 13; 13 / 3.5 is about 3.7, and the documented answer is 4.
  return to_python(llm::tokens::estimate_tokens(text.size(), kDefaultCharsPerToken));
}

constexpr Param kCountMessagesParams[] = {{"messages"}, {"context_size", false}};
constexpr Signature kCountMessagesSignature("count_message_tokens", kCountMessagesParams);

// Needs no `self` and no instance: it estimates as a default EstimateCounter does. The messages
// are checked before context_size, so if both are wrong the messages are reported.
Ref count_message_tokens_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<2> bound = bind<2>(kCountMessagesSignature, args, nargs, kwnames);
  const auto messages = extract_chat_messages(bound[0], {"count_message_tokens", "messages"});
  if (bound[1] != nullptr) extract_count(bound[1], {"count_message_tokens", "context_size"});
  return to_python(llm::tokens::estimate_message_tokens(messages, kDefaultCharsPerToken));
}

// Lives at namespace scope because a Python function object keeps a pointer to its PyMethodDef; a
// local one would leave that pointer dangling.
PyMethodDef estimate_tokens_def = method<estimate_tokens_function>(
    "estimate_tokens",
    "estimate_tokens(text, context_size=128000)\n--\n\n"
    "Estimate the number of tokens in a text string.\n\n"
    "Example: ``estimate_tokens(\"Hello, world!\")`` gives 4.");
PyMethodDef count_message_tokens_def = method<count_message_tokens_function>(
    "count_message_tokens",
    "count_message_tokens(messages, context_size=128000)\n--\n\n"
    "Estimate the number of tokens for a list of chat messages.\n\n"
    "Includes the per-message overhead tokens for role markers and separators.");

}  // namespace

// The slots take functions that return the specs, which are built on first use; no global here
// depends on another one being initialised first.
TypeSlot token_counter_type(&token_counter_spec);
TypeSlot estimate_counter_type(&estimate_counter_spec);
TypeSlot tiktoken_counter_type(&tiktoken_counter_spec);

void add_token_counter_entries(PyObject* module) {
  // The base comes first, ahead of the two classes that derive from it.
  module_add_classes(module, {&token_counter_type, &estimate_counter_type, &tiktoken_counter_type});
  using namespace stub;
  // The stub record is written out by hand and is separate from the docstring and the Param array,
  // so a changed parameter has to be changed in all three.
  module_add_function(module, estimate_tokens_def, {function({{"text", str()}, {"context_size", integer()}}, integer())});
  module_add_function(module, count_message_tokens_def,
                      {function({{"messages", sequence(own("ChatMessage"))}, {"context_size", integer()}}, integer())});
  // The chat window class is registered here as well, so one call from the module setup covers it
  // along with the counters.
  add_chat_window_class(module);
}

}  // namespace ploven::py
