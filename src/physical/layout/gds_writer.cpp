/*
 * Serialises a GdsLibrary to GDSII bytes and turns pixel images into boundaries that such a
 * library can hold. writeGdsLibrary walks the cells and sends records to a Stream, whose record()
 * does the framing for the other methods; the finished bytes are taken out once at the end.
 * pixelRectangles thresholds an image and feeds it row by row to a PixelRectangleMerger, which
 * joins equal runs of set pixels in successive rows into rectangles. There addRow() must be called
 * in row order and finish() once after the last row.
 */
#include "physical/layout/gds_writer.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>

namespace aerial::layout {

namespace {

// Appends records to one growing string. The typed methods build a big-endian payload and leave
// length and header to record().
class Stream {
  public:
    void record(int type, int dataType, const std::string& data) {
        std::string payload = data;
        if (dataType == 6 && payload.size() % 2 != 0) {
            payload += '\0';  // strings are padded to an even length
        }
        // Tested after padding, as the pad byte counts too. 65534 is the largest even length the
        // 16-bit field can hold; more would wrap in the cast below. Example: "TOP" is padded to 4
        // bytes and gets length 8.
        if (payload.size() + 4 > 65534) {
            throw std::invalid_argument("a GDS record cannot hold " +
                                        std::to_string(payload.size()) + " bytes");
        }
        const auto length = static_cast<std::uint16_t>(payload.size() + 4);
        bytes_ += static_cast<char>(length >> 8);
        bytes_ += static_cast<char>(length & 0xFF);
        bytes_ += static_cast<char>(type);
        bytes_ += static_cast<char>(dataType);
        bytes_ += payload;
    }
    void empty(int type) { record(type, 0, ""); }
    // dataType is a parameter because STRANS has the same layout but is marked as bits, 1 instead
    // of 2. The cast keeps the low 16 bits, so 0x8000 is written as 80 00.
    void int2(int type, const std::vector<int>& values, int dataType = 2) {
        std::string data;
        for (int v : values) {
            const auto u = static_cast<std::uint16_t>(v);
            data += static_cast<char>(u >> 8);
            data += static_cast<char>(u & 0xFF);
        }
        record(type, dataType, data);
    }
    void xy(const std::vector<IntPoint>& points) {
        std::string data;
        for (const IntPoint& p : points) {
            for (std::int32_t v : {p.x, p.y}) {
                const auto u = static_cast<std::uint32_t>(v);
                for (int shift = 24; shift >= 0; shift -= 8) {
                    data += static_cast<char>((u >> shift) & 0xFF);
                }
            }
        }
        record(0x10, 3, data);
    }
    void real8(int type, const std::vector<double>& values) {
        std::string data;
        for (double v : values) {
            data += encodeReal(v);
        }
        record(type, 5, data);
    }
    std::string take() { return std::move(bytes_); }

  private:
    // Excess-64, base 16, a 56-bit fraction: the nearest such number to `value`.
    static std::string encodeReal(double value) {
        std::string out(8, '\0');
        // Zero would never leave the second loop below, nor infinity the first. Eight zero bytes
        // decode as 0.0.
        if (value == 0.0 || !std::isfinite(value)) {
            return out;
        }
        int exponent = 0;
        double m = std::abs(value);
        // Brings m into [1/16, 1) while keeping m · 16^exponent equal to the magnitude. 1.0
        // becomes 1/16 with exponent 1; 0.001 becomes 0.256 with exponent -2.
        while (m >= 1.0) {
            m /= 16.0;
            ++exponent;
        }
        while (m < 1.0 / 16.0) {
            m *= 16.0;
            --exponent;
        }
        auto fraction = static_cast<std::uint64_t>(std::llround(std::ldexp(m, 56)));
        if (fraction >> 56 != 0) {  // rounded up to 1: renormalise
            fraction >>= 4;
            ++exponent;
        }
        // The excess of 64 makes the exponent unsigned in the low 7 bits: 1.0 gives 0x41 and -1.0
        // gives 0xC1. The fraction follows, filled from its last byte backwards.
        out[0] = static_cast<char>((value < 0 ? 0x80 : 0) | (exponent + 64));
        for (int k = 7; k >= 1; --k) {
            out[static_cast<std::size_t>(k)] = static_cast<char>(fraction & 0xFF);
            fraction >>= 8;
        }
        return out;
    }

    std::string bytes_;
};

// Two time stamps of six values each, for BGNLIB and BGNSTR. Being fixed, they do not make two
// runs differ.
const std::vector<int> kDate = {2000, 1, 1, 0, 0, 0, 2000, 1, 1, 0, 0, 0};

// The limits are those of an unsigned 16-bit field, which is how the reader takes these numbers:
// 40000 is written as 9C 40 and read back as 40000.
void layerAndType(Stream& s, int layer, int datatype) {
    for (int v : {layer, datatype}) {
        if (v < 0 || v > 65535) {
            throw std::invalid_argument("layer/datatype " + std::to_string(v) +
                                        " is outside 0 … 65535");
        }
    }
    s.int2(0x0D, {layer});
    s.int2(0x0E, {datatype});
}

// An identity transformation writes nothing. Otherwise STRANS comes first even with no bit set,
// because MAG and ANGLE follow it in the format: a plain rotation by 90 gives STRANS 0 and ANGLE
// 90.
void transformation(Stream& s, const GdsReference& r) {
    if (!r.reflect && r.magnification == 1.0 && r.angle == 0.0) {
        return;
    }
    s.int2(0x1A, {r.reflect ? 0x8000 : 0}, 1);  // a bit array
    if (r.magnification != 1.0) {
        s.real8(0x1B, {r.magnification});
    }
    if (r.angle != 0.0) {
        s.real8(0x1C, {r.angle});
    }
}

}  // namespace

std::string writeGdsLibrary(const GdsLibrary& library) {
    Stream s;
    s.int2(0x00, {600});
    s.int2(0x01, kDate);
    s.record(0x02, 6, library.name.empty() ? "LIB" : library.name);
    s.real8(0x03, {library.userUnitsPerDatabaseUnit, library.metersPerDatabaseUnit});
    for (const auto& [name, cell] : library.cells) {
        s.int2(0x05, kDate);
        s.record(0x06, 6, name);
        for (const GdsBoundary& b : cell.boundaries) {
            // The closing point is added below, so 8190 points become 8191, or 65528 bytes, which
            // still fits one record; one more would not.
            if (b.points.size() < 3 || b.points.size() > 8190) {
                throw std::invalid_argument("cell " + name + ": a boundary of " +
                                            std::to_string(b.points.size()) + " points");
            }
            s.empty(0x08);
            layerAndType(s, b.layer, b.datatype);
            // Closed in a copy, as the library keeps outlines without the repeated point; the
            // reader's closedOutline drops it again.
            std::vector<IntPoint> closed = b.points;
            closed.push_back(closed.front());
            s.xy(closed);
            s.empty(0x11);
        }
        for (const GdsPath& p : cell.paths) {
            s.empty(0x09);
            layerAndType(s, p.layer, p.datatype);
            s.int2(0x21, {p.pathType});
            // One 4-byte integer, sent through unsigned so that a negative width keeps its two's
            // complement bits.
            const auto w = static_cast<std::uint32_t>(p.width);
            std::string width;
            for (int shift = 24; shift >= 0; shift -= 8) {
                width += static_cast<char>((w >> shift) & 0xFF);
            }
            s.record(0x0F, 3, width);
            s.xy(p.points);
            s.empty(0x11);
        }
        for (const GdsReference& r : cell.references) {
            s.empty(r.isArray ? 0x0B : 0x0A);
            s.record(0x12, 6, r.cellName);
            transformation(s, r);
            if (r.isArray) {
                s.int2(0x13, {r.columns, r.rows});
                s.xy({r.origin, r.columnEnd, r.rowEnd});
            } else {
                s.xy({r.origin});
            }
            s.empty(0x11);
        }
        s.empty(0x07);
    }
    s.empty(0x04);
    return s.take();
}

std::vector<GdsBoundary> pixelRectangles(const std::vector<double>& image, int nx, int ny,
                                         std::int32_t pixel, std::int32_t x0, std::int32_t y0,
                                         int layer, int datatype) {
    // Negative sizes are refused before the cast could turn them into huge ones, and the product
    // is formed in size_t so that it does not overflow int.
    if (nx < 0 || ny < 0 || image.size() != static_cast<std::size_t>(nx) * ny) {
        throw std::invalid_argument("the image does not have " + std::to_string(nx) + " x " +
                                    std::to_string(ny) + " pixels");
    }
    PixelRectangleMerger merger(pixel, x0, y0, layer, datatype);
    std::vector<unsigned char> row(static_cast<std::size_t>(nx));
    for (int r = 0; r < ny; ++r) {
        for (int c = 0; c < nx; ++c) {
            // 0.5 itself counts as set.
            row[static_cast<std::size_t>(c)] =
                image[static_cast<std::size_t>(r) * nx + c] >= 0.5 ? 1 : 0;
        }
        merger.addRow(row);
    }
    return merger.finish();
}

PixelRectangleMerger::PixelRectangleMerger(std::int32_t pixel, std::int32_t x0, std::int32_t y0,
                                           int layer, int datatype)
    : pixel_(pixel), x0_(x0), y0_(y0), layer_(layer), datatype_(datatype) {}

// Both ranges exclude their end. With pixel 10 and x0 100, the run (2, 5) spans x from 120 to 150.
// Products are formed in 64 bits before narrowing.
void PixelRectangleMerger::close(std::pair<int, int> run, long long firstRow, long long endRow) {
    const auto xa = static_cast<std::int32_t>(x0_ + static_cast<long long>(run.first) * pixel_);
    const auto xb = static_cast<std::int32_t>(x0_ + static_cast<long long>(run.second) * pixel_);
    const auto ya = static_cast<std::int32_t>(y0_ + firstRow * pixel_);
    const auto yb = static_cast<std::int32_t>(y0_ + endRow * pixel_);
    out_.push_back({layer_, datatype_, {{xa, ya}, {xb, ya}, {xb, yb}, {xa, yb}}, 0});
}

// A run continues a rectangle only if its columns match exactly. Rows 110, 110, 111 open (0, 2) at
// row 0; the third row has (0, 3) instead, so the first closes over rows 0 to 2 and the new one
// opens at row 2.
void PixelRectangleMerger::addRow(std::span<const unsigned char> row) {
    std::map<std::pair<int, int>, long long> next;
    const int nx = static_cast<int>(row.size());
    for (int c = 0; c < nx;) {
        if (row[static_cast<std::size_t>(c)] == 0) {
            ++c;
            continue;
        }
        int e = c;
        while (e < nx && row[static_cast<std::size_t>(e)] != 0) {
            ++e;
        }
        const auto run = std::make_pair(c, e);
        const auto found = open_.find(run);
        next[run] = found != open_.end() ? found->second : row_;
        // Taken out once continued, so what remains in open_ after the scan are the runs that
        // ended with the previous row; row_ is their excluded end.
        if (found != open_.end()) {
            open_.erase(found);
        }
        c = e;
    }
    for (const auto& [run, firstRow] : open_) {
        close(run, firstRow, row_);
    }
    open_ = std::move(next);
    ++row_;
}

// Closes the rectangles that reach the last row, which no further addRow() would do, and moves the
// collected result out.
std::vector<GdsBoundary> PixelRectangleMerger::finish() {
    for (const auto& [run, firstRow] : open_) {
        close(run, firstRow, row_);
    }
    open_.clear();
    return std::move(out_);
}

}  // namespace aerial::layout
