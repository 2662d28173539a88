// How a simulated component takes part in a machine snapshot: it names the
// members that can change after it is built in one StateOf list, Save copies
// them out and Restore assigns them back. The addresses it handed out stay
// the same (the object and the machine's memory are kept), so pointers among
// the members need no fixing.
#pragma once

#include <tuple>
#include <type_traits>

namespace sim {

// A value copy of the members that a StateOf list ties.
template <typename... T>
std::tuple<std::remove_cvref_t<T>...> SavedCopy(const std::tuple<T&...>& members) {
  return members;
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
    StateOf(*this) = saved;                                       \
  }
