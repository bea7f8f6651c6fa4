// Copies a record into its twin field by field: two plain structs with the same fields in the
// same order, such as an engine's own status record and the state record the daemon publishes.
// Nested records, optionals, lists and maps are copied the same way; a word type (one with
// str()) and a text convert into each other. The field counts must agree, checked when compiled,
// so a field added to one twin and not the other fails the build.
//
//   state::SplitPolicyStatus published = fieldcopy::As<state::SplitPolicyStatus>(engine_status);
#pragma once

#include <boost/pfr.hpp>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace velto::fieldcopy {

template <typename From, typename To>
void Into(const From& from, To& to);

namespace detail {

template <typename T>
struct isOptional : std::false_type {};
template <typename T>
struct isOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct isVector : std::false_type {};
template <typename T, typename A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct isMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct isMap<std::map<K, V, C, A>> : std::true_type {};

template <typename T>
concept word = requires(const T& w) {
  { w.str() } -> std::convertible_to<const std::string&>;
};

template <typename From, typename To, std::size_t... I>
void fields(const From& from, To& to, std::index_sequence<I...>) {
  (Into(boost::pfr::get<I>(from), boost::pfr::get<I>(to)), ...);
}

}  // namespace detail

template <typename From, typename To>
void Into(const From& from, To& to) {
  if constexpr (std::is_same_v<From, To>) {
    to = from;
  } else if constexpr (detail::isOptional<From>::value && detail::isOptional<To>::value) {
    if (!from) {
      to.reset();
      return;
    }
    Into(*from, to.emplace());
  } else if constexpr (detail::isVector<From>::value && detail::isVector<To>::value) {
    to.clear();
    to.reserve(from.size());
    for (const auto& v : from) Into(v, to.emplace_back());
  } else if constexpr (detail::isMap<From>::value && detail::isMap<To>::value) {
    to.clear();
    for (const auto& [k, v] : from) Into(v, to[k]);
  } else if constexpr (detail::word<From> && std::is_same_v<To, std::string>) {
    to = from.str();
  } else if constexpr (detail::word<To> && std::is_same_v<From, std::string>) {
    to = To(from);
  } else {
    static_assert(std::is_aggregate_v<From> && std::is_aggregate_v<To>,
                  "fieldcopy: the twins must be plain records");
    static_assert(boost::pfr::tuple_size_v<From> == boost::pfr::tuple_size_v<To>,
                  "fieldcopy: the twins must have the same fields");
    detail::fields(from, to, std::make_index_sequence<boost::pfr::tuple_size_v<From>>{});
  }
}

template <typename To, typename From>
To As(const From& from) {
  To to{};
  Into(from, to);
  return to;
}

}  // namespace velto::fieldcopy
