// NumPy .npy files (format version 1.0): a row-major float64 array of shape (rows, columns).
#pragma once

#include <string>
#include <vector>

namespace aerial::tools {

// The file's bytes: magic, header dict padded to a multiple of 64 bytes, little-endian doubles.
std::string npyBytes(const std::vector<double>& values, std::size_t rows, std::size_t columns);

// Writes npyBytes to `path`; throws std::runtime_error naming the path when it cannot.
void writeNpy(const std::string& path, const std::vector<double>& values, std::size_t rows,
              std::size_t columns);

}  // namespace aerial::tools
