/*
 * Builds and parses .npy files as byte strings in memory; reading and writing the files themselves
 * is left to the caller. Both encode() overloads go through encodeValues(), which places the raw
 * values behind the text made by header(). decode() runs the other way: it checks magic and
 * version, cuts out the header dict, picks three entries from it with field(), and copies the
 * values only once the byte count agrees with the shape. product() gives both directions the same
 * overflow-checked element count.
 */
#include "io/npy/npy.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

namespace aerial::npy {

// Values are copied with memcpy in both directions and never byte-swapped, so a big-endian build
// would write and read wrong numbers.
static_assert(std::endian::native == std::endian::little,
              "the .npy values are copied as little-endian doubles");

namespace {

const char kMagic[] = "\x93NUMPY";
// Leaves out the literal's terminating NUL, which is not part of the magic.
constexpr std::size_t kMagicSize = 6;

// An empty shape gives 1, the single value of a zero-dimensional array, and a zero dimension gives
// 0. The test divides instead of multiplying, so it can't wrap itself; s != 0 guards that
// division.
std::size_t product(const std::vector<std::size_t>& shape) {
    std::size_t n = 1;
    for (std::size_t s : shape) {
        if (s != 0 && n > std::numeric_limits<std::size_t>::max() / s) {
            throw FormatError("the array's shape overflows");
        }
        n *= s;
    }
    return n;
}

std::string header(const char* descr, const std::vector<std::size_t>& shape) {
    std::string dict = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        dict += std::to_string(shape[i]);
        // A one-element tuple needs its trailing comma, since (3) is a plain number in Python: {3}
        // gives (3,) and {2, 3} gives (2, 3).
        if (shape.size() == 1 || i + 1 < shape.size()) {
            dict += ",";
        }
        if (i + 1 < shape.size()) {
            dict += " ";
        }
    }
    dict += "), }";
    // magic (6) + version (2) + length (2) + dict + padding + '\n' ≡ 0 (mod 64)
    const std::size_t unpadded = kMagicSize + 4 + dict.size() + 1;
    // The outer % 64 gives no padding when the size already fits. For '<f8' and shape {3} the dict
    // has 57 characters, so unpadded is 10 + 57 + 1 = 68, 60 spaces follow and the values start at
    // byte 128.
    dict.append((64 - unpadded % 64) % 64, ' ');
    dict += '\n';
    std::string out(kMagic, kMagicSize);
    out += '\x01';
    out += '\x00';
    // Counts the padding and the newline as well, 118 in that example, and is stored low byte
    // first.
    const auto length = static_cast<std::uint16_t>(dict.size());
    out += static_cast<char>(length & 0xFF);
    out += static_cast<char>(length >> 8);
    return out + dict;
}

std::string encodeValues(const char* descr, const std::vector<std::size_t>& shape, const void* data,
                         std::size_t bytes) {
    std::string out = header(descr, shape);
    const std::size_t start = out.size();
    out.resize(start + bytes);
    // With no values `data` may be null, which memcpy does not allow even for zero bytes.
    if (bytes > 0) {
        std::memcpy(out.data() + start, data, bytes);
    }
    return out;
}

// The text of the value of `key` in the header dict, up to the next ',' or '}' outside brackets.
std::string field(const std::string& dict, const std::string& key) {
    // Searching for the key with its quotes keeps it from matching inside a longer word; either
    // quote style is accepted, since both are valid Python.
    const std::string quoted1 = "'" + key + "'";
    const std::string quoted2 = "\"" + key + "\"";
    std::size_t at = dict.find(quoted1);
    std::size_t keyLength = quoted1.size();
    if (at == std::string::npos) {
        at = dict.find(quoted2);
        keyLength = quoted2.size();
    }
    if (at == std::string::npos) {
        throw FormatError("the header has no '" + key + "'");
    }
    std::size_t p = dict.find(':', at + keyLength);
    if (p == std::string::npos) {
        throw FormatError("the header's '" + key + "' has no value");
    }
    ++p;
    while (p < dict.size() && dict[p] == ' ') {
        ++p;
    }
    // A tuple has commas of its own, so it is returned whole, both brackets included, as
    // parseShape() expects.
    if (p < dict.size() && dict[p] == '(') {
        const std::size_t close = dict.find(')', p);
        if (close == std::string::npos) {
            throw FormatError("the header's shape is not closed");
        }
        return dict.substr(p, close - p + 1);
    }
    std::size_t end = p;
    while (end < dict.size() && dict[end] != ',' && dict[end] != '}') {
        ++end;
    }
    std::string value = dict.substr(p, end - p);
    while (!value.empty() && value.back() == ' ') {
        value.pop_back();
    }
    // Quotes around a string value are kept, which is why decode() compares descr with "'<f8'" and
    // not with the bare name.
    return value;
}

// Reads "(2, 3)" as {2, 3}, "(3,)" as {3} and "()" as an empty shape.
std::vector<std::size_t> parseShape(const std::string& text) {
    std::vector<std::size_t> shape;
    std::size_t p = 1;  // after '('
    while (p < text.size()) {
        while (p < text.size() && (text[p] == ' ' || text[p] == ',')) {
            ++p;
        }
        if (p >= text.size() || text[p] == ')') {
            break;
        }
        std::size_t value = 0;
        std::size_t digits = 0;
        while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
            const auto d = static_cast<std::size_t>(text[p] - '0');
            // Tests whether value * 10 + d would pass the maximum before computing it.
            if (value > (std::numeric_limits<std::size_t>::max() - d) / 10) {
                throw FormatError("a dimension of the shape is too large");
            }
            value = value * 10 + d;
            ++p;
            ++digits;
        }
        // Without this check a character such as '-' would never be consumed and the outer loop
        // would not end.
        if (digits == 0) {
            throw FormatError("the shape " + text + " is not a tuple of sizes");
        }
        shape.push_back(value);
    }
    return shape;
}

}  // namespace

// Counts a complex value as one element, so for Complex128 `values` is twice this long.
std::size_t Array::elementCount() const {
    return product(shape);
}

std::vector<std::complex<double>> Array::complexValues() const {
    if (dtype != DType::Complex128) {
        throw FormatError("the array is not complex");
    }
    std::vector<std::complex<double>> out(values.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = {values[2 * i], values[2 * i + 1]};
    }
    return out;
}

std::string encode(const double* data, const std::vector<std::size_t>& shape) {
    return encodeValues("<f8", shape, data, product(shape) * sizeof(double));
}

std::string encode(const std::complex<double>* data, const std::vector<std::size_t>& shape) {
    return encodeValues("<c16", shape, data, product(shape) * sizeof(std::complex<double>));
}

Array decode(const std::string& bytes) {
    // Ten bytes cover the magic, the two version bytes and a two-byte header length, so the reads
    // at offsets 6 to 9 are in range.
    if (bytes.size() < kMagicSize + 4 || bytes.compare(0, kMagicSize, kMagic, kMagicSize) != 0) {
        throw FormatError("not a .npy file (no \\x93NUMPY magic)");
    }
    const auto major = static_cast<unsigned char>(bytes[6]);
    std::size_t headerLength = 0;
    std::size_t start = 0;
    const auto byte = [&](std::size_t i) {
        // Going through unsigned char avoids sign extension, and the wide result leaves room for
        // the shift by 24 below.
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[i]));
    };
    if (major == 1) {
        headerLength = byte(8) | (byte(9) << 8);
        start = 10;
    } else if (major == 2 || major == 3) {
        if (bytes.size() < 12) {
            throw FormatError("the .npy header is cut short");
        }
        // Versions 2 and 3 store the header length in four bytes instead of two, which moves the
        // dict to offset 12.
        headerLength = byte(8) | (byte(9) << 8) | (byte(10) << 16) | (byte(11) << 24);
        start = 12;
    } else {
        throw FormatError("unknown .npy version " + std::to_string(major));
    }
    // The subtraction can't wrap, because the size has already been checked to be at least
    // `start`.
    if (headerLength > bytes.size() - start) {
        throw FormatError("the .npy header is cut short");
    }
    const std::string dict = bytes.substr(start, headerLength);
    Array out;
    const std::string descr = field(dict, "descr");
    if (descr == "'<f8'" || descr == "\"<f8\"") {
        out.dtype = DType::Float64;
    } else if (descr == "'<c16'" || descr == "\"<c16\"") {
        out.dtype = DType::Complex128;
    } else {
        throw FormatError("the values are " + descr +
                          ", not float64 ('<f8') or complex128 ('<c16')");
    }
    if (field(dict, "fortran_order") != "False") {
        throw FormatError("the values are in Fortran order; only C order is read");
    }
    out.shape = parseShape(field(dict, "shape"));
    const std::size_t perElement = out.dtype == DType::Float64 ? 1 : 2;
    const std::size_t count = product(out.shape);
    const std::size_t dataStart = start + headerLength;
    // The division comes first so that the product in the second test can't overflow. It rounds
    // down, so the second test is still needed: 28 bytes for three doubles pass the first (28 / 8
    // = 3) but fail the second (28 != 24).
    if (count > (bytes.size() - dataStart) / (perElement * sizeof(double)) ||
        bytes.size() - dataStart != count * perElement * sizeof(double)) {
        throw FormatError("the file holds " + std::to_string(bytes.size() - dataStart) +
                          " bytes of values, not the " +
                          std::to_string(count * perElement * sizeof(double)) + " its shape needs");
    }
    out.values.resize(count * perElement);
    if (!out.values.empty()) {
        std::memcpy(out.values.data(), bytes.data() + dataStart,
                    out.values.size() * sizeof(double));
    }
    return out;
}

}  // namespace aerial::npy
