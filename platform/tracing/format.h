#pragma once
// The formatting layer: one line per event, "time LEVEL span{fields}:span: target: message fields".

#include <functional>
#include <string>
#include <string_view>

#include "platform/tracing/layer.h"

namespace ploven::tracing {

/// Writes each admitted event as one line. Thread-safe: each line goes out in one write.
class FmtLayer final : public Layer {
 public:
  /// Receives one complete line, newline included.
  using Writer = std::function<void(std::string_view line)>;

  /// Writes to standard error.
  explicit FmtLayer(bool ansi_colour);
  FmtLayer(bool ansi_colour, Writer writer);

  void on_event(const EventRecord& event) override;

  /// The line `on_event` writes for an event.
  std::string format(const EventRecord& event) const;

 private:
  bool ansi_colour_;
  Writer writer_;
};

/// Writes `text` to standard error in full; a failure is reported once on standard error.
void write_to_stderr(std::string_view text);

}  // namespace ploven::tracing
