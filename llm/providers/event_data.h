#pragma once
// The payload of one server-sent event as the stream readers of the wire formats take it: the event's
// data with white space removed at both ends.

#include <string_view>

namespace ploven::llm::providers {

/// `text` without Unicode white space (the White_Space property: tab to carriage return, blank, U+0085,
/// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either end.
std::string_view trim_event_data(std::string_view text) noexcept;

}  // namespace ploven::llm::providers
