#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrovaine::host {

// Text from an input as a message may show it: control bytes and DEL as \xNN (so no escape
// sequence reaches a terminal), a backslash doubled, and anything past `limit` bytes cut to an
// ellipsis with the length said.
inline std::string printable(std::string_view text, size_t limit = 4096) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    const size_t shown = text.size() > limit ? limit : text.size();
    out.reserve(shown + 16);
    for (size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (shown < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

// The same in single quotes, as messages name files and cells.
inline std::string inQuotes(std::string_view text, size_t limit = 4096) {
    std::string out(1, '\'');
    out += printable(text, limit);
    out += '\'';
    return out;
}

}  // namespace kestrovaine::host
