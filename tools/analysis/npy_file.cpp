/*
 * Serialises a matrix of doubles into a NumPy array file, building all bytes in memory before a
 * single write.
 */
#include "analysis/npy_file.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace aerial::tools {

std::string npyBytes(const std::vector<double>& values, std::size_t rows, std::size_t columns) {
    if (values.size() != rows * columns) {
        throw std::invalid_argument("npy: " + std::to_string(values.size()) + " values for shape (" +
                                    std::to_string(rows) + ", " + std::to_string(columns) + ")");
    }
    std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (" +
                         std::to_string(rows) + ", " + std::to_string(columns) + "), }";
    const std::size_t prefix = 10;  // magic (6), version (2), header length (2)
    // The 1 counts the newline added below. For shape (2, 3) the text has 59 characters, so 10 +
    // 59 + 1 = 70 is padded to 128 and the stored header length is 118.
    while ((prefix + header.size() + 1) % 64 != 0) {
        header += ' ';
    }
    header += '\n';
    std::string out = "\x93NUMPY";
    out += '\x01';
    // Appended as a char, since a zero byte inside a string literal would end the text early.
    out += '\x00';
    out += static_cast<char>(header.size() & 0xFF);
    out += static_cast<char>((header.size() >> 8) & 0xFF);
    out += header;
    out.reserve(out.size() + 8 * values.size());
    for (const double v : values) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        for (int b = 0; b < 8; ++b) {  // little-endian whatever the machine
            out += static_cast<char>((bits >> (8 * b)) & 0xFF);
        }
    }
    return out;
}

void writeNpy(const std::string& path, const std::vector<double>& values, std::size_t rows,
              std::size_t columns) {
    const std::string bytes = npyBytes(values, rows, columns);
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    // Closing flushes the buffer first, so the check below also catches a failure at the last
    // write.
    out.close();
    if (!out) {
        throw std::runtime_error(path + ": cannot write");
    }
}

}  // namespace aerial::tools
