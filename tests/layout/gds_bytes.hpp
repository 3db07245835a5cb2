// A small writer of GDSII records for tests: valid libraries built element by element, and
// faulty ones built from raw records.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace aerial::testing {

// STRANS, MAG and ANGLE of a reference.
struct GdsPlacement {
    // The reflection, (x, y) -> (x, -y), comes before the turn by `angle` degrees
    // counter-clockwise. With all three defaults strans() writes nothing.
    bool reflect = false;
    double magnification = 1.0;
    double angle = 0.0;
};

// Each call appends to one byte string and returns the object, so calls chain in file order. The
// order is not checked: a valid file needs begin, then cells, then end, and a test can leave a
// step out on purpose. Before a call, size() is the offset at which the next record will start.
class GdsBytes {
  public:
    // A raw record: length, type, data type, payload (padded to an even length).
    GdsBytes& record(int type, int dataType, std::string payload) {
        if (payload.size() % 2 != 0) {
            payload.push_back('\0');
        }
        // The length includes the four header bytes: "LIB" is padded to 4 and gives 8. Only 16
        // bits are written, so a payload must stay within 65530 bytes.
        const std::size_t length = payload.size() + 4;
        bytes_ += static_cast<char>((length >> 8) & 0xFF);
        bytes_ += static_cast<char>(length & 0xFF);
        bytes_ += static_cast<char>(type);
        bytes_ += static_cast<char>(dataType);
        bytes_ += payload;
        return *this;
    }
    static std::string int2(std::vector<int> values) {
        std::string out;
        for (int v : values) {
            // The conversion to unsigned keeps the two's complement bits, high byte first: -1
            // becomes FF FF, and 0x8000 fits too.
            const auto u = static_cast<std::uint16_t>(v);
            out += static_cast<char>(u >> 8);
            out += static_cast<char>(u & 0xFF);
        }
        return out;
    }
    static std::string int4(std::vector<std::int32_t> values) {
        std::string out;
        for (std::int32_t v : values) {
            const auto u = static_cast<std::uint32_t>(v);
            for (int shift = 24; shift >= 0; shift -= 8) {
                out += static_cast<char>((u >> shift) & 0xFF);
            }
        }
        return out;
    }
    // The 8-byte excess-64 base-16 real nearest to `value`.
    static std::string real8(double value) {
        std::string out(8, '\0');
        // Zero has to leave here, since multiplying it by 16 would never end the second loop
        // below.
        if (value == 0.0) {
            return out;
        }
        int exponent = 0;
        double m = std::abs(value);
        // Brings m into [1/16, 1), with value = m * 16^exponent: 360 is divided three times to
        // 0.087890625, exponent 3. Steps of 16 change only the binary exponent, so no digit is
        // lost.
        while (m >= 1.0) {
            m /= 16.0;
            ++exponent;
        }
        while (m < 1.0 / 16.0) {
            m *= 16.0;
            --exponent;
        }
        // With m at least 1/16, the 53 bits of a double end at 2^-56 or above, so the scaled value
        // is already whole and rounding changes nothing.
        auto fraction = static_cast<std::uint64_t>(std::llround(std::ldexp(m, 56)));
        // The exponent must lie in -64 to 63 to fit the seven bits beside the sign.
        out[0] = static_cast<char>((value < 0 ? 0x80 : 0) | (exponent + 64));
        for (int k = 7; k >= 1; --k) {
            out[static_cast<std::size_t>(k)] = static_cast<char>(fraction & 0xFF);
            fraction >>= 8;
        }
        return out;
    }

    // HEADER, BGNLIB, LIBNAME, UNITS (`nmPerUnit` nm per database unit).
    GdsBytes& begin(double nmPerUnit = 1.0) {
        record(0x00, 2, int2({600}));
        record(0x01, 2, int2(std::vector<int>(12, 1)));
        record(0x02, 6, "LIB");
        // User units per database unit come first, then metres: for 1 nm, 0.001 and 1e-9.
        return record(0x03, 5, real8(nmPerUnit * 1e-3) + real8(nmPerUnit * 1e-9));
    }
    GdsBytes& beginCell(const std::string& name) {
        record(0x05, 2, int2(std::vector<int>(12, 1)));
        return record(0x06, 6, name);
    }
    GdsBytes& endCell() { return record(0x07, 0, ""); }
    GdsBytes& end() { return record(0x04, 0, ""); }

    // BOUNDARY with the closing point added.
    GdsBytes& boundary(int layer, int datatype, std::vector<std::pair<int, int>> points) {
        record(0x08, 0, "");
        record(0x0D, 2, int2({layer}));
        record(0x0E, 2, int2({datatype}));
        // `points` must not be empty, as its first point is read here.
        points.push_back(points.front());
        xy(points);
        return record(0x11, 0, "");
    }
    GdsBytes& box(int layer, int x1, int y1, int x2, int y2) {
        return boundary(layer, 0, {{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}});
    }
    GdsBytes& xy(const std::vector<std::pair<int, int>>& points) {
        std::vector<std::int32_t> values;
        for (const auto& [x, y] : points) {
            values.push_back(x);
            values.push_back(y);
        }
        return record(0x10, 3, int4(values));
    }
    using Placement = GdsPlacement;
    GdsBytes& strans(const Placement& p) {
        // An identity placement has no STRANS at all. Otherwise STRANS is written even with no
        // flag set, because MAG and ANGLE may only follow it.
        if (!p.reflect && p.magnification == 1.0 && p.angle == 0.0) {
            return *this;
        }
        record(0x1A, 1, int2({p.reflect ? 0x8000 : 0}));
        if (p.magnification != 1.0) {
            record(0x1B, 5, real8(p.magnification));
        }
        if (p.angle != 0.0) {
            record(0x1C, 5, real8(p.angle));
        }
        return *this;
    }
    GdsBytes& sref(const std::string& cell, int x, int y, const Placement& p = {}) {
        record(0x0A, 0, "");
        record(0x12, 6, cell);
        strans(p);
        xy({{x, y}});
        return record(0x11, 0, "");
    }
    // `lattice` holds the origin, the origin moved by all columns and the origin moved by all
    // rows, not single steps.
    GdsBytes& aref(const std::string& cell, int columns, int rows,
                   std::vector<std::pair<int, int>> lattice, const Placement& p = {}) {
        record(0x0B, 0, "");
        record(0x12, 6, cell);
        strans(p);
        record(0x13, 2, int2({columns, rows}));
        xy(lattice);
        return record(0x11, 0, "");
    }

    std::size_t size() const { return bytes_.size(); }
    const std::string& str() const { return bytes_; }

  private:
    std::string bytes_;
};

}  // namespace aerial::testing
