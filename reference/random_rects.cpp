#include "reference/input_text.hpp"

#include <cstdio>
#include <random>

namespace aerial::reference {

namespace {

std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

}  // namespace

std::string inputTableText(const InputTable& content) {
    const OpticalParams& p = content.params;
    std::string out = "input table\n\n";
    auto row = [&out](const char* label, const std::string& value) {
        out += label;
        out += "\t\t";
        out += value;
        out += "\n";
    };
    row("gridSize", std::to_string(p.gridSize));
    row("pitch", number(p.pitch));
    row("wavelength", number(p.wavelength));
    row("na", number(p.na));
    row("sigma", number(p.sigma));
    row("tiltX", number(p.tiltX));
    row("tiltY", number(p.tiltY));
    row("defocus", number(p.defocus));
    for (double c : p.aberrX) {
        row("aberrX", number(c));
    }
    for (double c : p.aberrY) {
        row("aberrY", number(c));
    }
    row("rectCount", std::to_string(p.rectCount));
    out += "\n\ttransRe\ttransIm\tx1\tx2\ty1\ty2\n";
    for (const MaskRect& r : content.rects) {
        for (double value : {r.transRe, r.transIm, r.x1, r.x2, r.y1, r.y2}) {
            out += '\t';
            out += number(value);
        }
        out += '\n';
    }
    return out;
}

std::vector<MaskRect> randomRects(int count, int n, unsigned seed) {
    std::mt19937 random(seed);
    const int half = n > 0 ? n / 2 : 0;
    std::uniform_int_distribution<int> edge(-half, half);
    std::uniform_real_distribution<double> trans(-1.0, 1.0);
    std::vector<MaskRect> rects;
    for (int i = 0; i < count; ++i) {
        MaskRect r{};
        r.transRe = trans(random);
        r.transIm = trans(random);
        r.x1 = edge(random);
        r.x2 = edge(random);
        r.y1 = edge(random);
        r.y2 = edge(random);
        rects.push_back(r);
    }
    return rects;
}

}  // namespace aerial::reference
