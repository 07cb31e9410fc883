/*
 * Builds one text line for an event and hands it to a writer, which by default sends it to
 * standard error. The line is assembled in a single string: the helpers append to it directly,
 * while a Painter holding a reference to the same string adds escape codes around the styled
 * parts, so the order of calls is the order of the output. With colour off the Painter adds the
 * text alone, and both forms read the same.
 */
#include "platform/tracing/format.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace ploven::tracing {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // The fraction is what remains after whole seconds: 1.5 s after the epoch gives 1 and 500000,
  // printed as 1970-01-01T00:00:01.500000Z.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds);
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char buffer[40];
  const int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900,
                              utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                              static_cast<long>(micros.count()));
  out.append(buffer, static_cast<size_t>(n));
}

class Painter {
 public:
  Painter(std::string& out, bool on) : out_(out), on_(on) {}
  void paint(std::string_view style, std::string_view text) {
    if (on_) out_.append(style);
    out_.append(text);
    if (on_) out_.append(kReset);
  }
  // For text appended straight to the string, such as the timestamp; pair it with reset or the
  // style runs on.
  void style(std::string_view style) {
    if (on_) out_.append(style);
  }
  void reset() {
    if (on_) out_.append(kReset);
  }

 private:
  std::string& out_;
  bool on_;
};

void append_fields(std::string& out, Painter& painter, std::span<const Field> fields) {
  for (const Field& field : fields) {
    out.push_back(' ');
    painter.paint(kItalic, field.name);
    painter.paint(kDim, "=");
    append_value(out, field.value);
  }
}

void append_span_chain(std::string& out, Painter& painter, const SpanRecord* innermost) {
  std::vector<const SpanRecord*> chain;
  // Parents are reached from the inside out, so the pointers are gathered and walked backwards: a
  // span inner with parent outer, both without fields, prints as "outer:inner: ".
  for (const SpanRecord* span = innermost; span != nullptr; span = span->parent()) chain.push_back(span);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    painter.paint(kBold, (*it)->metadata().name);
    const std::string fields = (*it)->formatted_fields();
    if (!fields.empty()) {
      painter.paint(kBold, "{");
      out.append(fields);
      painter.paint(kBold, "}");
    }
    painter.paint(kDim, ":");
  }
  if (!chain.empty()) out.push_back(' ');
}

}  // namespace

void write_to_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    // Interrupted before anything was written: the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Nowhere better to say it; the line itself is lost.
      std::fprintf(stderr, "tracing: failed to write a log line: %s\n", std::strerror(errno));
      return;
    }
    // A write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

FmtLayer::FmtLayer(bool ansi_colour) : FmtLayer(ansi_colour, write_to_stderr) {}

FmtLayer::FmtLayer(bool ansi_colour, Writer writer) : ansi_colour_(ansi_colour), writer_(std::move(writer)) {}

void FmtLayer::on_event(const EventRecord& event) { writer_(format(event)); }

std::string FmtLayer::format(const EventRecord& event) const {
  std::string out;
  out.reserve(128);
  Painter painter(out, ansi_colour_);
  painter.style(kDim);
  append_timestamp(out, event.time);
  painter.reset();
  out.push_back(' ');
  const std::string_view level = level_name(event.metadata.level);
  // Right-aligns the level in five columns, so a four-letter name gets one space. A name longer
  // than five would wrap the unsigned subtraction.
  out.append(5 - level.size(), ' ');
  painter.paint(level_colour(event.metadata.level), level);
  out.push_back(' ');
  append_span_chain(out, painter, event.parent);
  painter.paint(kDim, event.metadata.target);
  painter.paint(kDim, ":");
  out.push_back(' ');
  out.append(event.message);
  append_fields(out, painter, event.fields);
  out.push_back('\n');
  return out;
}

}  // namespace ploven::tracing
