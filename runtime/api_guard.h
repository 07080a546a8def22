// Nothing thrown inside the runtime crosses into the calling program, which
// may not be C++ at all: every entry point of the contract runs its body
// through Guard, which turns any exception (in practice a failed allocation)
// into the function's failure value.
#pragma once

#include <utility>

namespace ndirt {

template <typename R, typename F>
R Guard(R failure, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return failure;
    }
}

template <typename F>
void Guard(F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
    }
}

}  // namespace ndirt
