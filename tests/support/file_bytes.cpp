/*
 * Reads and writes whole files in binary mode, so that line ends and other bytes pass unchanged,
 * and expands LF to CR LF.
 */
#include "support/file_bytes.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace aerial::testing {

std::optional<std::string> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open ends here as well, because the stream stays in its failed state through the
    // write.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string withCrLf(const std::string& text) {
    std::string out;
    for (char ch : text) {
        // A CR already before the LF is kept: "\r\n" becomes "\r\r\n".
        if (ch == '\n') {
            out += '\r';
        }
        out += ch;
    }
    return out;
}

}  // namespace aerial::testing
