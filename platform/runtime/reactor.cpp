/*
 * Runs an Asio context on one dedicated thread, from construction until the destructor stops and
 * joins it. The work guard keeps run() from returning while no operation is pending.
 */
#include "platform/runtime/detail/reactor.h"

#include <system_error>

#include "platform/core/thread_start.h"
#include "platform/runtime/detail/blocking_pool.h"
#include "platform/runtime/detail/reactor_handle.h"

namespace ploven::rt::detail {

Reactor::Reactor(const std::string& thread_name) : work_(asio::make_work_guard(context_)) {
  try {
    thread_ = threads::start_thread([this, thread_name] {
      set_thread_name(thread_name);
      context_.run();
    });
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "the task runtime could not start its socket thread");
  }
}

Reactor::~Reactor() {
  work_.reset();
  // Makes run() return without waiting for pending operations; the join must follow before
  // context_ is destroyed, since the thread uses it.
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

void ReactorDeleter::operator()(Reactor* reactor) const noexcept { std::default_delete<Reactor>()(reactor); }

ReactorPtr make_reactor(const std::string& thread_name) { return ReactorPtr(std::make_unique<Reactor>(thread_name).release()); }

}  // namespace ploven::rt::detail
