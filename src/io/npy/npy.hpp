// NumPy's .npy format (version 1.0 written; 1.0 to 3.0 read): a magic string, a header that is a
// Python dict literal {'descr': '<f8' | '<c16', 'fortran_order': False, 'shape': (…), } padded with
// spaces to a multiple of 64 bytes and ended by '\n', then the values in C order, little-endian.
// Only float64 and complex128 arrays: what the imaging tools write and read.
#pragma once

#include <complex>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace aerial::npy {

class FormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class DType { Float64, Complex128 };

struct Array {
    DType dtype = DType::Float64;
    std::vector<std::size_t> shape;
    std::vector<double> values;  // float64 values, or complex values as (re, im) pairs

    std::size_t elementCount() const;
    std::vector<std::complex<double>> complexValues() const;  // Complex128 only
};

// The bytes of a .npy file holding `data` (product of `shape` values, C order).
std::string encode(const double* data, const std::vector<std::size_t>& shape);
std::string encode(const std::complex<double>* data, const std::vector<std::size_t>& shape);

// Parses a .npy file's bytes; throws FormatError naming what is wrong.
Array decode(const std::string& bytes);

}  // namespace aerial::npy
