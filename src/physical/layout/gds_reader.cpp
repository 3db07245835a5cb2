/*
 * Turns a GDSII byte stream into a GdsLibrary. readGdsFile and readGdsLibrary wrap their input in
 * a GdsByteSource, which readGdsStream hands to a Parser; that pulls records through next() and
 * nests as the format does: parse() for the library, parseCell() for a structure, readElement()
 * for the records up to ENDEL. An element is gathered raw first, then checked and converted by
 * addElement(). The source is only read forwards while pos_ counts the bytes taken, so a record
 * cannot be looked at and put back. Malformed input ends in a GdsError, and no partial library is
 * returned.
 */
#include "physical/layout/gds_reader.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>

#include "io/files/file_io.hpp"

namespace aerial::layout {

namespace {

// Indexed by record type code, so the order is the format's numbering: position 0x08 is BOUNDARY,
// 0x10 is XY. Moving or dropping a name shifts those after it, and readRecord treats a type with
// no name here as unknown.
constexpr std::array<std::string_view, 0x3C> kRecordNames = {
    "HEADER",   "BGNLIB",    "LIBNAME",    "UNITS",      "ENDLIB",    "BGNSTR",   "STRNAME",
    "ENDSTR",   "BOUNDARY",  "PATH",       "SREF",       "AREF",      "TEXT",     "LAYER",
    "DATATYPE", "WIDTH",     "XY",         "ENDEL",      "SNAME",     "COLROW",   "TEXTNODE",
    "NODE",     "TEXTTYPE",  "PRESENTATION", "SPACING",  "STRING",    "STRANS",   "MAG",
    "ANGLE",    "UINTEGER",  "USTRING",    "REFLIBS",    "FONTS",     "PATHTYPE", "GENERATIONS",
    "ATTRTABLE", "STYPTABLE", "STRTYPE",   "ELFLAGS",    "ELKEY",     "LINKTYPE", "LINKKEYS",
    "NODETYPE", "PROPATTR",  "PROPVALUE",  "BOX",        "BOXTYPE",   "PLEX",     "BGNEXTN",
    "ENDEXTN",  "TAPENUM",   "TAPECODE",   "STRCLASS",   "RESERVED",  "FORMAT",   "MASK",
    "ENDMASKS", "LIBDIRSIZE", "SRFNAME",   "LIBSECUR"};

// The codes the parser uses by name; others appear as bare hex in its switches. The values must
// agree with the positions in kRecordNames, from which messages take their names.
enum Rec : int {
    kHeader = 0x00, kBgnLib = 0x01, kLibName = 0x02, kUnits = 0x03, kEndLib = 0x04,
    kBgnStr = 0x05, kStrName = 0x06, kEndStr = 0x07, kBoundary = 0x08, kPath = 0x09,
    kSref = 0x0A, kAref = 0x0B, kText = 0x0C, kLayer = 0x0D, kDatatype = 0x0E, kWidth = 0x0F,
    kXy = 0x10, kEndEl = 0x11, kSname = 0x12, kColRow = 0x13, kNode = 0x15, kStrans = 0x1A,
    kMag = 0x1B, kAngle = 0x1C, kPathType = 0x21, kBox = 0x2D, kBgnExtn = 0x30, kEndExtn = 0x31,
};

// Data type codes of the record header's fourth byte.
enum DataType : int { kNoData = 0, kBits = 1, kInt2 = 2, kInt4 = 3, kReal8 = 5, kAscii = 6 };

// Owns its payload, so it stays valid after the source has moved on and can be kept in
// ElementRecords. offset is that of the header's first byte and serves error messages; size equals
// payload.size() once readRecord has returned.
struct Record {
    std::size_t offset = 0;
    int type = 0;
    int dataType = 0;
    std::vector<unsigned char> payload;  // without the 4-byte header
    std::size_t size = 0;                // payload bytes

    const unsigned char* data() const { return payload.data(); }
};

// Formats the low 8 bits only: 60 splits into digits 3 and 12 and gives "0x3c".
std::string hexByte(int value) {
    static const char* digits = "0123456789abcdef";
    std::string text = "0x";
    text += digits[(value >> 4) & 15];
    text += digits[value & 15];
    return text;
}

std::string recordName(int type) {
    const std::string_view name = gdsRecordName(type);
    return name.empty() ? "type " + hexByte(type) : std::string(name);
}

// Reports the fault at the record's own first byte. Code after a failed check relies on never
// being reached, which is also why switch branches can end in this call without a break.
[[noreturn]] void fail(const Record& r, const std::string& problem) {
    throw GdsError(r.offset, recordName(r.type), problem);
}

// Big-endian two's complement: the bytes are joined unsigned, then narrowed to 16 bits, so FF FE
// is 65534 and then -2. The caller must already know that two bytes are there.
std::int32_t int2At(const unsigned char* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((p[0] << 8) | p[1]));
}
// The same bytes without a sign, for values that use the full 16 bits: record lengths, layer and
// type numbers, STRANS bits. 80 00 is 32768 here and -32768 through int2At.
std::int32_t uint2At(const unsigned char* p) { return (p[0] << 8) | p[1]; }
std::int32_t int4At(const unsigned char* p) {
    // Widened to unsigned before shifting, because a first byte of 0x80 or more moved up by 24
    // does not fit a signed int. FF FF FF FE ends as -2.
    const std::uint32_t u = (static_cast<std::uint32_t>(p[0]) << 24) |
                            (static_cast<std::uint32_t>(p[1]) << 16) |
                            (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
    return static_cast<std::int32_t>(u);
}

// Fills `buffer` from the source up to `count` bytes; fewer only where the source ends.
std::size_t fill(const GdsByteSource& source, unsigned char* buffer, std::size_t count) {
    // A source may deliver less than it was asked for, so a short read does not mean the end; only
    // a return of 0 does. A count of 0 returns without calling the source, as happens for records
    // with no payload.
    std::size_t done = 0;
    while (done < count) {
        const std::size_t got = source(buffer + done, count - done);
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

// The next record of the stream at offset `pos`, its length and type checked, and its payload
// read whole (a record holds at most 65,531 bytes: memory follows the records, not the file).
// nullopt at the end of the stream.
std::optional<Record> readRecord(const GdsByteSource& source, std::size_t pos) {
    // pos only labels errors. The bytes come from wherever the source stands, so the caller has to
    // keep the two in step.
    unsigned char header[4];
    const std::size_t left = fill(source, header, 4);
    // An end exactly between two records is left for the caller to judge; 1 to 3 stray bytes are a
    // broken header and fail below.
    if (left == 0) {
        return std::nullopt;
    }
    if (left < 4) {
        throw GdsError(pos, "", "truncated record header (" + std::to_string(left) +
                                    " bytes left, 4 needed)");
    }
    Record r;
    r.offset = pos;
    const std::size_t length = static_cast<std::size_t>(uint2At(header));
    r.type = header[2];
    r.dataType = header[3];
    if (gdsRecordName(r.type).empty()) {
        fail(r, "unknown record type " + hexByte(r.type));
    }
    // The length includes the 4 header bytes, so 4 means an empty record such as ENDEL, and
    // anything less would wrap the subtraction below to a huge size. Zero bytes met before ENDLIB
    // stop here too, as a HEADER of length 0.
    if (length < 4 || length % 2 != 0) {
        fail(r, "invalid record length " + std::to_string(length));
    }
    r.size = length - 4;
    r.payload.resize(r.size);
    const std::size_t got = fill(source, r.payload.data(), r.size);
    if (got < r.size) {
        fail(r, "record of " + std::to_string(length) + " bytes runs past the end of the file (" +
                    std::to_string(4 + got) + " bytes left)");
    }
    return r;
}

// Checks the data type and that the payload holds a whole number of `unit`-byte values, at least
// `minCount` of them.
void expectData(const Record& r, int dataType, std::size_t unit, std::size_t minCount) {
    if (r.dataType != dataType) {
        fail(r, "data type " + std::to_string(r.dataType) + " where " +
                    std::to_string(dataType) + " is expected");
    }
    // This doubles as the bounds check for callers, which index straight into the payload
    // afterwards. With unit 8 and minCount 1, 24 bytes pass as three values, 12 fail on the
    // remainder and 0 fail on the count. A unit of 0 skips the test, for strings of free length.
    if (unit > 0 && (r.size % unit != 0 || r.size / unit < minCount)) {
        fail(r, "payload of " + std::to_string(r.size) + " bytes where " +
                    std::to_string(minCount) + (minCount == 1 ? " value" : " values") + " of " +
                    std::to_string(unit) + " bytes are expected");
    }
}

// May return an empty string; whether that is acceptable is up to the caller, and parseCell
// refuses it for a cell name.
std::string asciiOf(const Record& r) {
    expectData(r, kAscii, 0, 0);
    std::string text(reinterpret_cast<const char*>(r.data()), r.size);
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();  // strings are padded to an even length with a NUL
    }
    return text;
}

std::int32_t int2Of(const Record& r) {
    expectData(r, kInt2, 2, 1);
    return int2At(r.data());
}

std::int32_t int4Of(const Record& r) {
    expectData(r, kInt4, 4, 1);
    return int4At(r.data());
}

double real8Of(const Record& r) {
    expectData(r, kReal8, 8, 1);
    return decodeGdsReal(r.data());
}

// A point is two 4-byte integers, x then y, hence the unit of 8: half a point is refused, and the
// result has at least one point.
std::vector<IntPoint> pointsOf(const Record& r) {
    expectData(r, kInt4, 8, 1);
    std::vector<IntPoint> points(r.size / 8);
    for (std::size_t k = 0; k < points.size(); ++k) {
        points[k] = {int4At(r.data() + 8 * k), int4At(r.data() + 8 * k + 4)};
    }
    return points;
}

bool samePoint(IntPoint a, IntPoint b) { return a.x == b.x && a.y == b.y; }

// A closed outline: the repeated closing point and repeated neighbours dropped; at least 3 left.
std::vector<IntPoint> closedOutline(const Record& xy, const std::vector<IntPoint>& points) {
    // Example: (0,0) (9,0) (9,0) (9,9) (0,0) loses the second (9,0) in the first loop and the
    // closing (0,0) in the second, leaving three. An outline whose points all coincide shrinks to
    // one and fails.
    std::vector<IntPoint> out;
    for (const IntPoint& p : points) {
        if (out.empty() || !samePoint(out.back(), p)) {
            out.push_back(p);
        }
    }
    while (out.size() > 1 && samePoint(out.front(), out.back())) {
        out.pop_back();
    }
    if (out.size() < 3) {
        fail(xy, "polygon with " + std::to_string(out.size()) +
                     (out.size() == 1 ? " distinct point" : " distinct points") +
                     " (at least 3 needed)");
    }
    return out;
}

// The records of one element, from its first record to ENDEL.
struct ElementRecords {
    // Nothing is decoded until ENDEL has been seen, because which records are needed depends on
    // the kind of element in start. An empty optional means the record did not occur; the offset
    // of end is where required() reports that.
    Record start;
    std::optional<Record> layer, datatype, xy, width, pathType, bgnExtn, endExtn, sname, strans,
        mag, angle, colRow;
    Record end;
};

// Good for one parse(): the source cannot be rewound and pos_ keeps counting. The source is held
// by reference and must outlive the parser.
class Parser {
  public:
    explicit Parser(const GdsByteSource& source) : source_(source) {}

    GdsLibrary parse() {
        Record r = next();
        if (r.type != kHeader) {
            fail(r, "the file does not start with a HEADER record (not a GDSII stream file?)");
        }
        // Called for its checks alone; the value is dropped.
        int2Of(r);
        r = next();
        if (r.type != kBgnLib) {
            fail(r, "BGNLIB expected after HEADER");
        }
        GdsLibrary library;
        bool haveUnits = false;
        // Left only through ENDLIB or a throw, since next() turns an early end of the stream into
        // an error.
        for (;;) {
            r = next();
            switch (r.type) {
                case kLibName:
                    library.name = asciiOf(r);
                    break;
                case kUnits: {
                    // Two reals, 16 bytes: the database unit in user units, then in meters. The
                    // length is tested as !(m > 0.0) so that a NaN would fail as well as zero and
                    // negative values.
                    expectData(r, kReal8, 8, 2);
                    library.userUnitsPerDatabaseUnit = decodeGdsReal(r.data());
                    library.metersPerDatabaseUnit = decodeGdsReal(r.data() + 8);
                    const double m = library.metersPerDatabaseUnit;
                    if (!(m > 0.0) || !std::isfinite(m)) {
                        fail(r, "database unit must be a positive length in meters");
                    }
                    haveUnits = true;
                    break;
                }
                case kBgnStr: {
                    if (!haveUnits) {
                        fail(r, "structure before the UNITS record");
                    }
                    // parseCell reads on through ENDSTR, so the next turn of the loop starts with
                    // the record after the structure.
                    GdsCell cell = parseCell(r);
                    // Copied because the cell, with its own name, is moved into the map while the
                    // key is still needed. The lookup comes first since emplace would silently
                    // keep the earlier cell of that name.
                    const std::string name = cell.name;
                    if (library.cells.count(name) != 0) {
                        throw GdsError(cell.offset, "STRNAME", "second cell named \"" + name + "\"");
                    }
                    library.cells.emplace(name, std::move(cell));
                    break;
                }
                case kEndLib:
                    if (!haveUnits) {
                        fail(r, "library without a UNITS record");
                    }
                    return library;  // what follows (zero padding) is not read
                case 0x1F: case 0x20: case 0x22: case 0x23: case 0x36: case 0x37: case 0x38:
                case 0x39: case 0x3A: case 0x3B:
                    break;  // REFLIBS, FONTS, GENERATIONS, ATTRTABLE, FORMAT, masks, LIBDIRSIZE, ...
                default:
                    fail(r, "unexpected record in the library header");
            }
        }
    }

  private:
    // The only place that takes records from the source. pos_ advances by the payload plus the 4
    // header bytes, so it stands at the next record's header and any later error carries the right
    // offset.
    Record next() {
        std::optional<Record> r = readRecord(source_, pos_);
        if (!r) {
            throw GdsError(pos_, "", "file ends before ENDLIB");
        }
        pos_ += r->size + 4;
        return std::move(*r);
    }

    // Entered with BGNSTR already read, of which only the offset is used. STRNAME has to follow
    // directly, so the name is known for the messages about later records.
    GdsCell parseCell(const Record& bgnStr) {
        GdsCell cell;
        cell.offset = bgnStr.offset;
        const Record nameRecord = next();
        if (nameRecord.type != kStrName) {
            fail(nameRecord, "STRNAME expected after BGNSTR");
        }
        cell.name = asciiOf(nameRecord);
        if (cell.name.empty()) {
            fail(nameRecord, "empty cell name");
        }
        for (;;) {
            const Record r = next();
            switch (r.type) {
                case kEndStr:
                    return cell;
                case kBoundary: case kPath: case kSref: case kAref: case kText: case kNode:
                case kBox:
                    // TEXT and NODE go through readElement too, although addElement drops them:
                    // their records must be consumed up to ENDEL or the loop would meet them as
                    // unexpected ones.
                    addElement(cell, readElement(r));
                    break;
                case 0x34:
                    break;  // STRCLASS
                default:
                    fail(r, "unexpected record in cell \"" + cell.name + "\"");
            }
        }
    }

    // Sorts the records into slots by type, so their order within the element does not matter
    // here. A structure-level record such as ENDSTR has no case and fails, which catches a lost
    // ENDEL close to where it happened.
    ElementRecords readElement(const Record& start) {
        ElementRecords e;
        e.start = start;
        for (;;) {
            const Record r = next();
            std::optional<Record>* slot = nullptr;
            switch (r.type) {
                case kEndEl: e.end = r; return e;
                case kLayer: slot = &e.layer; break;
                // Four record types share one slot because each gives the element's type number;
                // two of them in one element therefore count as a duplicate.
                case kDatatype: case 0x16: case 0x2A: case 0x2E:
                    slot = &e.datatype;  // DATATYPE, TEXTTYPE, NODETYPE, BOXTYPE
                    break;
                case kXy: slot = &e.xy; break;
                case kWidth: slot = &e.width; break;
                case kPathType: slot = &e.pathType; break;
                case kBgnExtn: slot = &e.bgnExtn; break;
                case kEndExtn: slot = &e.endExtn; break;
                case kSname: slot = &e.sname; break;
                case kStrans: slot = &e.strans; break;
                case kMag: slot = &e.mag; break;
                case kAngle: slot = &e.angle; break;
                case kColRow: slot = &e.colRow; break;
                // These set no slot and so escape the duplicate check, which lets an element carry
                // several PROPATTR and PROPVALUE pairs.
                case 0x26: case 0x2F: case 0x17: case 0x19: case 0x2B: case 0x2C: case 0x1D:
                case 0x1E: case 0x18: case 0x27: case 0x28: case 0x29: case 0x14:
                    break;  // ELFLAGS, PLEX, PRESENTATION, STRING, properties, and the like
                default:
                    fail(r, "unexpected record inside " + recordName(start.type) +
                                " element (ENDEL missing?)");
            }
            if (slot != nullptr) {
                if (slot->has_value()) {
                    fail(r, "second " + recordName(r.type) + " record in one element");
                }
                *slot = r;
            }
        }
    }

    // Returns a reference into e, valid as long as e is. Absence is certain only at ENDEL, so that
    // is the offset reported, with the element's own start given in the text.
    static const Record& required(const ElementRecords& e, const std::optional<Record>& field,
                                  const char* name) {
        if (!field) {
            throw GdsError(e.end.offset, "ENDEL",
                           recordName(e.start.type) + " element at byte " +
                               std::to_string(e.start.offset) + " without " + name);
        }
        return *field;
    }

    // Decodes the gathered records by element kind and appends the result to the cell. Each branch
    // finishes its checks before push_back, so the cell never receives a half-filled item.
    static void addElement(GdsCell& cell, const ElementRecords& e) {
        const auto layerOf = [&](const char* typeName) {
            const Record& layer = required(e, e.layer, "LAYER");
            expectData(layer, kInt2, 2, 1);
            const Record& type = required(e, e.datatype, typeName);
            expectData(type, kInt2, 2, 1);
            // Read unsigned, so the bytes FF FF are layer 65535 and not -1; the writer accepts the
            // same range, 0 to 65535.
            return std::pair<int, int>(uint2At(layer.data()), uint2At(type.data()));
        };
        switch (e.start.type) {
            case kBoundary: case kBox: {
                const bool box = e.start.type == kBox;
                GdsBoundary b;
                std::tie(b.layer, b.datatype) = layerOf(box ? "BOXTYPE" : "DATATYPE");
                const Record& xy = required(e, e.xy, "XY");
                std::vector<IntPoint> points = pointsOf(xy);
                // Counted before closedOutline drops the closing point, so a rectangle's four
                // corners plus the repeat make 5.
                if (box && points.size() != 5) {
                    fail(xy, "BOX with " + std::to_string(points.size()) + " points (5 expected)");
                }
                b.points = closedOutline(xy, points);
                b.offset = e.start.offset;
                cell.boundaries.push_back(std::move(b));
                return;
            }
            case kPath: {
                GdsPath p;
                std::tie(p.layer, p.datatype) = layerOf("DATATYPE");
                // Optional records overwrite a field only when present; otherwise GdsPath's own
                // default stands. The width is read signed and a negative one is passed on as it
                // is.
                if (e.pathType) {
                    p.pathType = int2Of(*e.pathType);
                    if (p.pathType != 0 && p.pathType != 1 && p.pathType != 2 && p.pathType != 4) {
                        fail(*e.pathType, "path type " + std::to_string(p.pathType) +
                                              " (0, 1, 2 or 4 expected)");
                    }
                }
                if (e.width) {
                    p.width = int4Of(*e.width);
                }
                if (e.bgnExtn) {
                    p.beginExtension = int4Of(*e.bgnExtn);
                }
                if (e.endExtn) {
                    p.endExtension = int4Of(*e.endExtn);
                }
                const Record& xy = required(e, e.xy, "XY");
                p.points = pointsOf(xy);
                // Only repeated neighbours go: (0,0) (0,0) (5,0) becomes two points. Unlike an
                // outline, a path that returns to its start keeps that last point, since it is
                // part of the line drawn.
                std::vector<IntPoint> distinct;
                for (const IntPoint& q : p.points) {
                    if (distinct.empty() || !samePoint(distinct.back(), q)) {
                        distinct.push_back(q);
                    }
                }
                if (distinct.size() < 2) {
                    fail(xy, "path with fewer than 2 distinct points");
                }
                p.points = std::move(distinct);
                p.offset = e.start.offset;
                cell.paths.push_back(std::move(p));
                return;
            }
            case kSref: case kAref: {
                const bool array = e.start.type == kAref;
                GdsReference ref;
                ref.offset = e.start.offset;
                ref.isArray = array;
                ref.cellName = asciiOf(required(e, e.sname, "SNAME"));
                if (e.strans) {
                    expectData(*e.strans, kBits, 2, 1);
                    // The top bit is the reflection. The two bits in 0x0006 ask for absolute
                    // magnification or angle, which a plain reading as relative values would place
                    // wrongly, so the input is refused.
                    const std::int32_t bits = uint2At(e.strans->data());
                    ref.reflect = (bits & 0x8000) != 0;
                    if ((bits & 0x0006) != 0) {
                        fail(*e.strans, "absolute magnification or angle is not supported");
                    }
                }
                if (e.mag) {
                    ref.magnification = real8Of(*e.mag);
                    if (!(ref.magnification > 0.0) || !std::isfinite(ref.magnification)) {
                        fail(*e.mag, "magnification must be a positive number");
                    }
                }
                if (e.angle) {
                    ref.angle = real8Of(*e.angle);
                    if (!std::isfinite(ref.angle)) {
                        fail(*e.angle, "angle is not a finite number");
                    }
                }
                const Record& xy = required(e, e.xy, "XY");
                const std::vector<IntPoint> points = pointsOf(xy);
                // An AREF gives the origin, the column end and the row end, in that order; an SREF
                // gives the origin alone.
                if (points.size() != (array ? 3u : 1u)) {
                    fail(xy, std::to_string(points.size()) + " points where " +
                                 (array ? "3 are" : "1 is") + " expected");
                }
                // Both ends start at the origin, so a single reference has defined values there
                // with no displacement.
                ref.origin = points[0];
                ref.columnEnd = points[0];
                ref.rowEnd = points[0];
                if (array) {
                    const Record& colRow = required(e, e.colRow, "COLROW");
                    expectData(colRow, kInt2, 2, 2);
                    ref.columns = int2At(colRow.data());
                    ref.rows = int2At(colRow.data() + 2);
                    // The counts are read signed, so 80 00 arrives as -32768 and is refused here
                    // together with zero.
                    if (ref.columns < 1 || ref.rows < 1) {
                        fail(colRow, "array of " + std::to_string(ref.columns) + " × " +
                                         std::to_string(ref.rows) + " instances");
                    }
                    ref.columnEnd = points[1];
                    ref.rowEnd = points[2];
                }
                cell.references.push_back(std::move(ref));
                return;
            }
            default:
                return;  // TEXT and NODE carry no mask geometry
        }
    }

    const GdsByteSource& source_;
    std::size_t pos_ = 0;
};

}  // namespace

// Builds "byte 120 (XY): problem"; with an empty record name the parentheses are left out.
GdsError::GdsError(std::size_t offset, const std::string& record, const std::string& problem)
    : std::runtime_error("byte " + std::to_string(offset) +
                         (record.empty() ? "" : " (" + record + ")") + ": " + problem),
      offset_(offset),
      record_(record) {}

GdsError::GdsError(const std::string& lineMessage, std::size_t line)
    : std::runtime_error("line " + std::to_string(line) + ": " + lineMessage),
      offset_(0),
      record_() {}

// The range test makes this callable with any int. The view returned points at a string literal,
// so it stays valid for the whole run.
std::string_view gdsRecordName(int recordType) {
    if (recordType < 0 || recordType >= static_cast<int>(kRecordNames.size())) {
        return {};
    }
    return kRecordNames[static_cast<std::size_t>(recordType)];
}

// Needs 8 readable bytes. Example: 41 10 00 00 00 00 00 00 has exponent 65 - 64 = 1 and fraction
// 2^52, so ldexp scales by 4 - 56 = -52 and the result is 1.0.
double decodeGdsReal(const unsigned char* bytes) {
    const bool negative = (bytes[0] & 0x80) != 0;
    const int exponent = (bytes[0] & 0x7F) - 64;
    std::uint64_t fraction = 0;
    for (int k = 1; k < 8; ++k) {
        fraction = (fraction << 8) | bytes[k];
    }
    // value = fraction / 2^56 · 16^exponent
    const double value = std::ldexp(static_cast<double>(fraction), 4 * exponent - 56);
    return negative ? -value : value;
}

GdsLibrary readGdsStream(const GdsByteSource& source) { return Parser(source).parse(); }

GdsLibrary readGdsLibrary(std::string_view bytes) {
    std::size_t at = 0;
    const GdsByteSource source = [&](unsigned char* buffer, std::size_t capacity) {
        // n never exceeds what is left, so at stops at bytes.size() and the subtraction cannot
        // wrap. From then on n is 0, the end signal fill() waits for.
        const std::size_t n = std::min(capacity, bytes.size() - at);
        std::copy_n(bytes.data() + at, n, buffer);
        at += n;
        return n;
    };
    return readGdsStream(source);
}

std::string readLayoutBytes(const std::string& path) {
    try {
        return tools::readWholeFile(path, kMaxLayoutFileBytes);
    } catch (const tools::FileError& e) {
        throw GdsError(0, "", e.problem());
    }
}

GdsLibrary readGdsFile(const std::string& path) {
    // Read as it is parsed: what the layout holds is kept, never the file's bytes whole.
    try {
        // The try block spans the parse as well as the opening, so a FileError thrown during a
        // later read is converted too. A GdsError from the parser passes through with its own
        // offset.
        tools::GuardedInput in(path, kMaxLayoutFileBytes);
        const GdsByteSource source = [&](unsigned char* buffer, std::size_t capacity) {
            return in.read(reinterpret_cast<char*>(buffer), capacity);
        };
        return readGdsStream(source);
    } catch (const tools::FileError& e) {
        throw GdsError(0, "", e.problem());
    }
}

}  // namespace aerial::layout
