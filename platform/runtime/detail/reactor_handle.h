#pragma once
// An owning pointer to a Reactor for code that does not include Asio.

#include <memory>
#include <string>

namespace ploven::rt::detail {

class Reactor;
struct ReactorDeleter {
  void operator()(Reactor* reactor) const noexcept;
};
using ReactorPtr = std::unique_ptr<Reactor, ReactorDeleter>;
ReactorPtr make_reactor(const std::string& thread_name);

}  // namespace ploven::rt::detail
