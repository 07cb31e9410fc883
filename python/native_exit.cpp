#include "python/native_exit.h"

#include "platform/runtime/native_work.h"
#include "python/at_exit.h"
#include "python/bind/class.h"
#include "python/bind/gil.h"

namespace ploven::py {

namespace {

Ref stop_native_work(PyObject*) {
  note_exiting_thread();
  close_thread_state_stock();
  bool stopped = false;
  {
    // The jobs never need the interpreter, but other threads may while this one waits.
    const GilRelease unlocked;
    stopped = rt::NativeJobs::process().shutdown(rt::kNativeExitLimit);
  }
  // A job that outlived the wait: the handler registered now, after every library's static state has
  // been made, runs first when the process exits and ends it with its status before those destructors.
  if (!stopped) rt::stop_native_jobs_at_exit();
  return none();
}

PyMethodDef stop_definition = noargs_method<stop_native_work>(
    "_ploven_stop_native_work",
    "_ploven_stop_native_work($module)\n--\n\nStop the native work still running before the interpreter exits.");

}  // namespace

void register_native_work_stop_at_exit() { register_at_exit_once(stop_definition); }

}  // namespace ploven::py
