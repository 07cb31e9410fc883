#pragma once
// The kind of a value held in a std::variant: the index of the alternative it holds, as the value's own
// Kind enumeration, with the two kept in step by the compiler.

#include <cstddef>
#include <type_traits>
#include <variant>

namespace ploven {

/// The enumerator of `decltype(Last)` whose value is the index of the alternative `value` holds. `Last`
/// names the enumeration's last enumerator: the build fails when the enumerators 0..Last and the
/// variant's alternatives differ in number, so neither can grow without the other. The enumerators must
/// list the alternatives in order.
template <auto Last, class... Alternatives>
constexpr decltype(Last) variant_kind(const std::variant<Alternatives...>& value) noexcept {
  using Kind = decltype(Last);
  static_assert(std::is_enum_v<Kind>, "variant_kind: Last must be an enumerator");
  static_assert(static_cast<std::size_t>(Last) + 1 == sizeof...(Alternatives),
                "variant_kind: the enumeration and the variant's alternatives differ in number");
  return static_cast<Kind>(value.index());
}

}  // namespace ploven
