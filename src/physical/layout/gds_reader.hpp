// The reader of GDSII stream files. Bad input of any kind is reported by GdsError naming the byte
// offset and the record where reading stopped; the reader never reads past the bytes it is given.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "physical/layout/gds_library.hpp"

namespace aerial::layout {

class GdsError : public std::runtime_error {
  public:
    // `record` is the record's name (e.g. "XY"), or "" when the fault is not in one record.
    GdsError(std::size_t offset, const std::string& record, const std::string& problem);
    // A fault told by line, in a text layout (.glp): "line N: problem"; offset() is 0.
    GdsError(const std::string& lineMessage, std::size_t line);
    std::size_t offset() const { return offset_; }
    const std::string& record() const { return record_; }

  private:
    std::size_t offset_;
    std::string record_;
};

// The name of a record type (0x00 HEADER … 0x3B LIBSECUR); "" for an unknown type.
std::string_view gdsRecordName(int recordType);

// An 8-byte GDSII real: sign bit, 7-bit exponent excess 64 in powers of 16, 56-bit fraction.
double decodeGdsReal(const unsigned char* bytes);

// Parses a whole stream: HEADER, BGNLIB, LIBNAME, UNITS, the structures, ENDLIB (zero padding
// after ENDLIB is allowed). BOUNDARY, BOX, PATH, SREF and AREF are kept; TEXT and NODE elements,
// properties and the other informational records are read and dropped. Checks every record's
// length and data type, the order of records inside an element, point counts and that a
// boundary has at least 3 distinct points. References to cells are not resolved here.
GdsLibrary readGdsLibrary(std::string_view bytes);

// The largest layout file read.
inline constexpr std::size_t kMaxLayoutFileBytes = std::size_t{1} << 30;

// The bytes of a layout file through the one guarded open (no FIFO, device or directory; at most
// kMaxLayoutFileBytes); a file that cannot be read is a GdsError at offset 0 saying why.
std::string readLayoutBytes(const std::string& path);

// Where a stream's bytes come from: up to `capacity` bytes into `buffer`, 0 at the end.
using GdsByteSource = std::function<std::size_t(unsigned char* buffer, std::size_t capacity)>;

// Parses a stream as readGdsLibrary does, one record in memory at a time: memory follows what
// the library keeps, not the stream's length, and an error early in a large file is found
// after reading that far.
GdsLibrary readGdsStream(const GdsByteSource& source);

// Reads the file at `path` as a stream through the one guarded open and parses it; a file that
// cannot be read is a GdsError at offset 0 saying why.
GdsLibrary readGdsFile(const std::string& path);

}  // namespace aerial::layout
