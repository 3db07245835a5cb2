/*
 * Translates an index into kParameterCells or kRectangleCells into a pointer to the struct member
 * that holds the value, so that reads and writes by index share one mapping. The mapping functions
 * are templates: const data yields pointers to const, mutable data writable ones. A parameter is
 * looked up among the integers first and among the doubles when that gives null.
 */
#include "engine/input/input_layout.hpp"

#include "engine/input/number_conversion.hpp"

namespace aerial {

namespace {

// The field of parameter `index`: the integer for gridSize and rectCount, else the double.
template <class Params>
auto integerField(Params& p, int index) -> decltype(&p.gridSize) {
    if (index == kGridSizeIndex) {
        return &p.gridSize;
    }
    if (index == kRectCountIndex) {
        return &p.rectCount;
    }
    return nullptr;
}

template <class Params>
auto realField(Params& p, int index) -> decltype(&p.pitch) {
    switch (index) {
        case 1:
            return &p.pitch;
        case 2:
            return &p.wavelength;
        case 3:
            return &p.na;
        case 4:
            return &p.sigma;
        case 5:
            return &p.tiltX;
        case 6:
            return &p.tiltY;
        case 7:
            return &p.defocus;
        default:
            break;
    }
    // Indices 8 to 13 fall on aberrX[0..5] and 14 to 19 on aberrY[0..5]; index 16 is aberrY[2],
    // the cell named aberrY3.
    if (index >= 8 && index < 14) {
        return &p.aberrX[index - 8];
    }
    if (index >= 14 && index < 20) {
        return &p.aberrY[index - 14];
    }
    return nullptr;
}

template <class List>
auto rectangleField(List& rects, int field) -> decltype(&rects.x1[0]) {
    // The order must match kRectangleCells, where field 2 is x1; field indexes this array
    // directly, so it must lie in 0 .. kRectangleFields - 1.
    decltype(&rects.x1[0]) const fields[kRectangleFields] = {
        rects.transRe, rects.transIm, rects.x1, rects.x2, rects.y1, rects.y2};
    return fields[field];
}

}  // namespace

int parameterIndex(std::string_view name) {
    for (int k = 0; k < kParameterCount; ++k) {
        if (name == kParameterCells[static_cast<std::size_t>(k)].name) {
            return k;
        }
    }
    return -1;
}

double parameterValue(const OpticalParams& params, int index) {
    if (const int* integer = integerField(params, index)) {
        return static_cast<double>(*integer);
    }
    if (const double* real = realField(params, index)) {
        return *real;
    }
    return 0.0;
}

void storeParameter(OpticalParams& params, int index, std::string_view text) {
    const ParameterCell& cell = kParameterCells[static_cast<std::size_t>(index)];
    if (int* integer = integerField(params, index)) {
        // The cap bounds only from above: 300 for gridSize is stored as 128, while a negative
        // number passes unchanged.
        const int value = convertInteger(text);
        *integer = cell.cap != 0 && value > cell.cap ? cell.cap : value;
    } else if (double* real = realField(params, index)) {
        *real = convertReal(text);
    }
}

double rectangleValue(const MaskRectList& rects, int i, int field) {
    return rectangleField(rects, field)[i];
}

void setRectangleValue(MaskRectList& rects, int i, int field, double value) {
    rectangleField(rects, field)[i] = value;
}

}  // namespace aerial
