#pragma once

// Debian's emscripten ships a C++ library from before std::bit_cast; its compiler has the
// builtin the standard one is made of. Forced into every file of the web build.
#include <bit>

#if !defined(__cpp_lib_bit_cast)
namespace std {
template <class To, class From>
constexpr To bit_cast(const From& from) noexcept {
    return __builtin_bit_cast(To, from);
}
}  // namespace std
#endif
