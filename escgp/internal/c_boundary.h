// The way out of the library through a public C function: no C++ exception crosses it.
// Inside, memory runs out as std::bad_alloc (strings, vectors, owners); a public function
// turns that, and anything else thrown, into the failure value its declaration documents.
#pragma once

#include <new>
#include <utility>

namespace escgp {

// Returns body's result, or failure when body throws.
template <typename Result, typename Body>
Result Guard(Result failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        return failure;
    } catch (...) {
        return failure;
    }
}

// For a function without a result: whatever body did before it threw stays done.
template <typename Body>
void GuardVoid(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
    }
}

}  // namespace escgp
