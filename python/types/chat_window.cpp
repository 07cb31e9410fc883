/*
 * Exposes llm::ChatWindow to Python as a class whose instances hold a shared window and a borrow
 * flag. Methods that touch the window take the flag before they read or change it: add and clear
 * as writers, the others as readers. Messages cross the boundary by conversion, so Python never
 * holds a reference into the window. window_spec ties the functions to slots, method entries and
 * stub records, and the type slot makes that spec available to the module.
 */
#include "python/types/chat_window.h"

#include <string>

#include "llm/chat_window.h"
#include "python/registry.h"
#include "python/types/classes.h"

namespace ploven::py {

namespace {

using llm::ChatWindow;

// The cast is unchecked: self must be a ChatWindow instance, which CPython verifies before it
// calls a method or slot of the type.
Instance<ChatWindow>& window_instance(PyObject* self) { return *reinterpret_cast<Instance<ChatWindow>*>(self); }

constexpr Param kNewParams[] = {{"max_tokens"}};
constexpr Signature kNewSignature("ChatWindow", kNewParams);

// Type construction passes a tuple and a dict instead of the fast call array, hence bind_tuple.
Ref window_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<1> bound = bind_tuple<1>(kNewSignature, args, kwargs);
  PyObject* budget = bound[0];
  // Accepts int and anything with __index__: True counts as 1, while 8.0 and "8" are TypeErrors.
  // Testing for float first also refuses a float subclass that defines __index__.
  if (PyFloat_Check(budget) || !PyIndex_Check(budget)) throw_wrong_type({"ChatWindow", "max_tokens"}, "int", budget);
  // PyLong_AsUnsignedLongLong needs a real int and does not call __index__ itself.
  Ref index = checked(PyNumber_Index(budget));
  const unsigned long long max_tokens = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones result is both the error signal and the valid budget 18446744073709551615, so the
  // pending exception decides. A budget of -5 or 2**64 raises OverflowError here.
  if (max_tokens == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
  // Wraps with the type that was called, not a fixed one.
  return wrap(type, std::make_shared<ChatWindow>(max_tokens));
}

constexpr Param kAddParams[] = {{"message"}};
constexpr Signature kAddSignature("add", kAddParams);

Ref window_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kAddSignature, args, nargs, kwnames);
  Instance<ChatWindow>& window = window_instance(self);
  // Held while the message is converted and fitted; the guard's destructor gives the borrow back
  // even if either throws.
  BorrowFlag::Guard writing(window.borrow, true);
  // The conversion finishes before fit starts, so an argument of the wrong type leaves the window
  // as it was.
  window.value->fit(PyConv<llm::ChatMessage>::from_py(bound[0], {"add", "message"}));
  return none();
}

// Returns a new list of new objects, so editing it does not alter the window. The borrow covers
// the whole copy, because the list is built while the window's messages are being read.
Ref window_messages(PyObject* self) {
  Instance<ChatWindow>& window = window_instance(self);
  BorrowFlag::Guard reading(window.borrow, false);
  return chat_messages_to_pylist(window.value->messages());
}

Ref window_clear(PyObject* self) {
  Instance<ChatWindow>& window = window_instance(self);
  BorrowFlag::Guard writing(window.borrow, true);
  window.value->clear();
  return none();
}

Ref window_token_count(PyObject* self) {
  Instance<ChatWindow>& window = window_instance(self);
  BorrowFlag::Guard reading(window.borrow, false);
  return to_python(window.value->token_count());
}

// With the 18 tokens of the class example and a budget of 4096, this gives 4078.
Ref window_remaining_tokens(PyObject* self) {
  Instance<ChatWindow>& window = window_instance(self);
  BorrowFlag::Guard reading(window.borrow, false);
  return to_python(window.value->remaining_tokens());
}

// CPython calls this slot directly, and a C++ exception must not pass through C frames. Guarded
// therefore returns -1, the value by which a length slot reports an error.
Py_ssize_t window_len(PyObject* self) {
  Instance<ChatWindow>& window = window_instance(self);
  return guarded(
      [&] {
        // Taken inside the lambda so that an exception from the guard is caught too.
        BorrowFlag::Guard reading(window.borrow, false);
        return static_cast<Py_ssize_t>(window.value->messages().size());
      },
      Py_ssize_t{-1});
}

// One borrow covers both numbers, so they describe the same state, as in ChatWindow(messages=2,
// tokens=18).
Ref window_repr(PyObject* self) {
  Instance<ChatWindow>& window = window_instance(self);
  BorrowFlag::Guard reading(window.borrow, false);
  return to_python("ChatWindow(messages=" + std::to_string(window.value->messages().size()) +
                   ", tokens=" + std::to_string(window.value->token_count()) + ")");
}

const ClassSpec& window_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<ChatWindow>(
        "ChatWindow",
        "ChatWindow(max_tokens)\n--\n\n"
        "A token-windowed conversation memory.\n\n"
        "Each added message may evict the oldest messages until the estimated token\n"
        "count (3.5 characters per token, plus a few tokens of overhead per message)\n"
        "fits the budget; system messages are never evicted.\n\n"
        "Example:\n"
        "```text\n"
        ">>> window = ChatWindow(4096)\n"
        ">>> window.add(ChatMessage.system(\"You are helpful.\"))\n"
        ">>> window.add(ChatMessage.user(\"Hello!\"))\n"
        ">>> window.token_count()\n"
        "18\n"
        "```");
    // Slots are appended, which keeps those that instance_spec has already set; assigning a new
    // list would drop them.
    s.slots.push_back(constructor<window_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<window_repr>)});
    // Registered without the unary_entry wrapper used for repr, since window_len returns a plain
    // number and does its own guarding.
    s.slots.push_back({Py_sq_length, reinterpret_cast<void*>(&window_len)});
    s.methods = {
        method<window_add>("add",
                           "add($self, message)\n--\n\n"
                           "Append a message to the window.\n\n"
                           "If the token count exceeds the budget after adding the message,\n"
                           "the oldest non-system messages are evicted until within budget.\n"
                           "System messages are never evicted.\n\n"
                           "Args:\n"
                           "    message: A ChatMessage to add."),
        noargs_method<window_messages>("messages",
                                       "messages($self)\n--\n\n"
                                       "Get the current messages in the window.\n\n"
                                       "Returns:\n"
                                       "    A list of ChatMessage objects."),
        noargs_method<window_clear>("clear", "clear($self)\n--\n\nRemove all messages from the window."),
        noargs_method<window_token_count>("token_count",
                                          "token_count($self)\n--\n\n"
                                          "Estimate the total token count of all messages in the window.\n\n"
                                          "Returns:\n"
                                          "    The estimated number of tokens."),
        noargs_method<window_remaining_tokens>(
            "remaining_tokens",
            "remaining_tokens($self)\n--\n\n"
            "Return the number of tokens remaining before the budget is reached.\n\n"
            "Returns:\n"
            "    The number of tokens remaining (0 if already at or over budget)."),
    };
    using namespace stub;
    // Needs one record for the constructor and one per method above; the len and repr slots have
    // none.
    s.stub = {constructor({{"max_tokens", integer()}}),
              method("add", {{"message", own("ChatMessage")}}, none_type()),
              method("messages", {}, list(own("ChatMessage"))),
              method("clear", {}, none_type()),
              method("token_count", {}, integer()),
              method("remaining_tokens", {}, integer())};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot chat_window_type(&window_spec);

void add_chat_window_class(PyObject* module) { module_add_class(module, chat_window_type); }

}  // namespace ploven::py
