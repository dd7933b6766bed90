// A non-owning reference to a callable, the one callback style of the walks:
// the compiler checks the types, and a lambda with captures passes as it is.
#pragma once

#include <type_traits>
#include <utility>

namespace fairpack {

template <typename Signature>
class function_ref;

template <typename Result, typename... Args>
class function_ref<Result(Args...)> {
 public:
  template <typename Callable,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<Callable>, function_ref>>>
  function_ref(Callable&& callable)  // NOLINT: converts implicitly, as a callback parameter should
      : object_(const_cast<void*>(static_cast<const void*>(&callable))),
        call_([](void* object, Args... args) -> Result {
          return (*static_cast<std::remove_reference_t<Callable>*>(object))(
              std::forward<Args>(args)...);
        }) {}

  Result operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  Result (*call_)(void*, Args...);
};

}  // namespace fairpack
