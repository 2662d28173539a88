// How a simulated component takes part in a machine snapshot: it names the
// members that can change after it is built in one StateOf list, Save copies
// them out and Restore assigns them back. The addresses it handed out stay
// the same (the object and the machine's memory are kept), so pointers among
// the members need no fixing.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim {

// A value copy of the members that a StateOf list ties.
template <typename... T>
std::tuple<std::remove_cvref_t<T>...> SavedCopy(const std::tuple<T&...>& members) {
  return members;
}

// Whether two values of T can be compared, looking into the standard
// containers (whose operator== is declared for any element type).
template <typename T>
struct Comparable : std::bool_constant<requires(const T& a) { a == a; }> {};
template <typename T, typename A>
struct Comparable<std::vector<T, A>> : Comparable<T> {};
template <typename T, typename A>
struct Comparable<std::deque<T, A>> : Comparable<T> {};
template <typename K, typename V, typename C, typename A>
struct Comparable<std::map<K, V, C, A>> : std::bool_constant<Comparable<K>::value && Comparable<V>::value> {};
template <typename K, typename C, typename A>
struct Comparable<std::set<K, C, A>> : Comparable<K> {};
template <typename T>
struct Comparable<std::optional<T>> : Comparable<T> {};
template <typename T, std::size_t N>
struct Comparable<std::array<T, N>> : Comparable<T> {};
template <typename A, typename B>
struct Comparable<std::pair<A, B>> : std::bool_constant<Comparable<A>::value && Comparable<B>::value> {};

// Assigns each saved member back; one that can be compared is assigned only
// when it differs, which spares copying the containers a request left as
// they were.
template <typename... T, typename Saved>
void RestoreMembers(const std::tuple<T&...>& live, const Saved& saved) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          auto& member = std::get<I>(live);
          const auto& kept = std::get<I>(saved);
          if constexpr (Comparable<std::remove_cvref_t<decltype(member)>>::value) {
            if (!(member == kept)) member = kept;
          } else {
            member = kept;
          }
        }(),
        ...);
  }(std::index_sequence_for<T...>{});
}

// What T::Save returns.
template <typename T>
using SavedOf = decltype(std::declval<const T&>().Save());

}  // namespace sim

// Declares a component's StateOf (private; the members given as s.member_)
// and its public Save and Restore. Leaves the class's access at public.
#define SIM_SAVED_STATE(...)                                      \
 private:                                                         \
  template <typename Self>                                        \
  static auto StateOf(Self& s) {                                  \
    return std::tie(__VA_ARGS__);                                 \
  }                                                               \
                                                                  \
 public:                                                          \
  auto Save() const { return ::sim::SavedCopy(StateOf(*this)); }  \
  template <typename S>                                           \
  void Restore(const S& saved) {                                  \
    ::sim::RestoreMembers(StateOf(*this), saved);                 \
  }
