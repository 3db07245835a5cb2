/*
 * Copies text byte by byte and writes control bytes as visible escapes.
 */
#include "study/support/terminal_text.hpp"

#include <cstdio>

namespace aerial::tools {

std::string terminalText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up would otherwise compare below 0x20 and be
        // escaped.
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            (void)std::snprintf(escape, sizeof escape, "\\x%02x", byte);  // 4 chars, fits
            out += escape;
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace aerial::tools
