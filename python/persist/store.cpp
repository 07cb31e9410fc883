/*
 * Builds the Python base class for checkpoint stores written in Python. Its four methods store
 * nothing: each is bound to a refusal helper that is given a message naming the method to
 * override. The class spec holds them beside typed stubs that describe the awaitable methods a
 * subclass provides, and the type slot at the end is given the function that builds this spec.
 */
#include "python/persist/stores.h"

#include "python/abstract_base.h"

namespace ploven::py {
namespace {

// The leading underscore is part of the parameter name. The same name appears in the text
// signature and the stub below, so all three have to change together.
constexpr Param kCheckpointParam[] = {{"_checkpoint"}};
constexpr Signature kSaveSignature("save", kCheckpointParam);
constexpr Param kRunIdParam[] = {{"_run_id"}};
constexpr Signature kLoadSignature("load", kRunIdParam);
constexpr Signature kDeleteSignature("delete", kRunIdParam);

// Named arrays, because a template argument may not point at a string literal and the refusal
// helpers below take these messages as template arguments.
constexpr char kSaveMessage[] = "subclass must override save()";
constexpr char kLoadMessage[] = "subclass must override load()";
constexpr char kListMessage[] = "subclass must override list()";
constexpr char kDeleteMessage[] = "subclass must override delete()";

constexpr const char* kDoc =
    "CheckpointStore()\n--\n\n"
    "Base class for custom workflow checkpoint stores.\n\n"
    "Subclass and override all four methods (``save``, ``load``, ``list``,\n"
    "``delete``) to implement a custom backend (e.g. Postgres, S3, DynamoDB).\n"
    "Methods must be ``async``.\n\n"
    "Example:\n"
    "```text\n"
    ">>> class PostgresCheckpointStore(CheckpointStore):\n"
    "...     async def save(self, checkpoint: WorkflowCheckpoint) -> None: ...\n"
    "...     async def load(self, run_id: str) -> WorkflowCheckpoint | None: ...\n"
    "...     async def list(self) -> list[WorkflowCheckpoint]: ...\n"
    "...     async def delete(self, run_id: str) -> None: ...\n"
    "```";

const ClassSpec& store_spec() {
  // Built on the first call and kept for the process. C++ makes this first initialisation
  // thread-safe, and later calls return the same object.
  static const ClassSpec spec = [] {
    ClassSpec s = subclassable_base_spec("CheckpointStore", kDoc, &abstract_base_new);
    s.methods = {
        method<refuse_with_any_argument<kSaveSignature, kSaveMessage>>(
            "save",
            "save($self, _checkpoint)\n--\n\n"
            "Persist a checkpoint, overwriting any existing entry with the same ``run_id``."),
        method<refuse_text_call<kLoadSignature, kLoadMessage>>(
            "load",
            "load($self, _run_id)\n--\n\n"
            "Load a checkpoint by its ``run_id`` (UUID string). Return ``None`` if absent."),
        noargs_method<refuse_without_arguments<kListMessage>>(
            "list",
            "list($self)\n--\n\n"
            "List all stored checkpoints, ordered by timestamp descending (most recent first)."),
        method<refuse_text_call<kDeleteSignature, kDeleteMessage>>(
            "delete",
            "delete($self, _run_id)\n--\n\n"
            "Delete the checkpoint for the given ``run_id`` (UUID string)."),
    };
    using namespace stub;
    // The contract a subclass fulfils with `async def` methods; the base methods only refuse.
    const Type checkpoint = own("WorkflowCheckpoint");
    // These `method` calls take types and are found through the `stub` directive just above; the
    // `method<...>` calls that bind C++ functions come before it.
    s.stub = {constructor({}),
              method("save", {{"_checkpoint", checkpoint}}, awaitable(none_type())),
              method("load", {{"_run_id", str()}}, awaitable(optional(checkpoint))),
              method("list", {}, awaitable(list(checkpoint))),
              method("delete", {{"_run_id", str()}}, awaitable(none_type()))};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot checkpoint_store_type(&store_spec);

}  // namespace ploven::py
