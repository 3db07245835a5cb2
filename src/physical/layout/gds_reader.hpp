// The reader of GDSII stream files. Bad input of any kind is reported by GdsError naming the byte
// offset and the record where reading stopped; the reader never reads past the bytes it is given.
#pragma once

#include <cstddef>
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

// Reads the file at `path` and parses it; a file that cannot be read is a GdsError at offset 0.
GdsLibrary readGdsFile(const std::string& path);

}  // namespace aerial::layout
