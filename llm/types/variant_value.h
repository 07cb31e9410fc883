#pragma once
// VariantValue: the std::variant that the model layer's value records (content parts, media sources,
// tool-result overrides, artifacts) hold. It is that std::variant in every way (construction from an
// alternative, std::get, std::visit, comparison), except that its copy, move and destruction are not
// inline: each record's header declares the instantiation extern and the record's .cpp instantiates it,
// so those member-wise bodies are compiled once instead of in every file that copies a message or a
// response (they were most of the compile time of the coroutine-heavy files).

#include <type_traits>
#include <variant>

namespace ploven::llm {

template <class... Alternatives>
struct VariantValue : std::variant<Alternatives...> {
  using Base = std::variant<Alternatives...>;
  using Base::Base;
  using Base::operator=;

  VariantValue() noexcept(std::is_nothrow_default_constructible_v<Base>);
  VariantValue(const VariantValue& other);
  VariantValue(VariantValue&& other) noexcept(std::is_nothrow_move_constructible_v<Base>);
  VariantValue& operator=(const VariantValue& other);
  VariantValue& operator=(VariantValue&& other) noexcept(std::is_nothrow_move_assignable_v<Base>);
  ~VariantValue();
};

template <class... Alternatives>
VariantValue<Alternatives...>::VariantValue() noexcept(std::is_nothrow_default_constructible_v<Base>) = default;
template <class... Alternatives>
VariantValue<Alternatives...>::VariantValue(const VariantValue& other) = default;
template <class... Alternatives>
VariantValue<Alternatives...>::VariantValue(VariantValue&& other) noexcept(std::is_nothrow_move_constructible_v<Base>) =
    default;
template <class... Alternatives>
VariantValue<Alternatives...>& VariantValue<Alternatives...>::operator=(const VariantValue& other) = default;
template <class... Alternatives>
VariantValue<Alternatives...>& VariantValue<Alternatives...>::operator=(VariantValue&& other) noexcept(
    std::is_nothrow_move_assignable_v<Base>) = default;
template <class... Alternatives>
VariantValue<Alternatives...>::~VariantValue() = default;

}  // namespace ploven::llm
