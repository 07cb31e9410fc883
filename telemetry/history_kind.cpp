/*
 * Gives each history kind its name and writes a kind as one flat JSON object, the tag first and
 * the variant's fields after it. Names are collected from the variant's alternatives at compile
 * time, so a name's position equals the variant's index.
 */
#include "telemetry/history_kind.h"

#include <array>
#include <type_traits>

namespace ploven::telemetry {

namespace {

template <std::size_t... I>
constexpr std::array<std::string_view, kHistoryKindCount> collect_names(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, HistoryEventKind>::kName...};
}

constexpr std::array<std::string_view, kHistoryKindCount> kNames =
    collect_names(std::make_index_sequence<kHistoryKindCount>());

void write_value(codec::JsonWriter& out, const std::string& text) { out.value(text); }
void write_value(codec::JsonWriter& out, const std::optional<std::string>& text) {
  // An absent text is written as null and its key stays, so a kind has the same keys whatever its
  // values.
  if (text) {
    out.value(*text);
  } else {
    out.null();
  }
}
void write_value(codec::JsonWriter& out, std::uint64_t number) { out.value(number); }
void write_value(codec::JsonWriter& out, std::uint32_t number) { out.value(number); }
void write_value(codec::JsonWriter& out, const codec::Json& value) { out.raw(value); }
void write_value(codec::JsonWriter& out, PauseReason reason) { out.value(pause_reason_name(reason)); }

}  // namespace

std::string_view pause_reason_name(PauseReason reason) noexcept {
  // Any value other than InputRequired is written as "Manual".
  return reason == PauseReason::InputRequired ? "InputRequired" : "Manual";
}

std::span<const std::string_view> history_kind_names() noexcept { return kNames; }

std::string_view history_kind_name(const HistoryEventKind& kind) noexcept { return kNames[kind.index()]; }

void write_history_kind(codec::JsonWriter& out, const HistoryEventKind& kind) {
  out.begin_object();
  out.key("type").value(history_kind_name(kind));
  std::visit(
      [&out](const auto& variant) {
        // Fields come out in the order for_each_kind_field visits them, and write_value is chosen
        // by each field's type; a field of a new type needs an overload above.
        for_each_kind_field(variant, [&out](std::string_view name, const auto& value, const auto&) {
          out.key(name);
          write_value(out, value);
        });
      },
      kind);
  out.end_object();
}

}  // namespace ploven::telemetry
