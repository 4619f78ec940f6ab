// A move-only type-erased callable (std::move_only_function arrives only in C++23).
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace qx_ble_core::runtime {

template <typename Signature>
class UniqueFunction;

// The callable lives behind one owning pointer, so moving a UniqueFunction hands over that pointer
// and leaves the source empty; a callable that cannot be copied fits too.
template <typename R, typename... Args>
class UniqueFunction<R(Args...)> {
public:
    UniqueFunction() = default;
    UniqueFunction(std::nullptr_t) {}

    // Without the is_same test this constructor could try to wrap a UniqueFunction inside another.
    // Invocability is tested on an lvalue because call() invokes the stored object as one.
    template <typename F>
        requires(!std::is_same_v<std::decay_t<F>, UniqueFunction> && std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
    UniqueFunction(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

    explicit operator bool() const noexcept { return impl_ != nullptr; }

    // Needs a non-empty object: impl_ is dereferenced unchecked, so test operator bool first, as
    // Waiter::fire does.
    R operator()(Args... args) { return impl_->call(std::forward<Args>(args)...); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual R call(Args... args) = 0;
    };
    template <typename F>
    struct Impl final : Base {
        template <typename G>
        explicit Impl(G&& g) : f(std::forward<G>(g)) {}
        R call(Args... args) override { return std::invoke(f, std::forward<Args>(args)...); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

}  // namespace qx_ble_core::runtime
