#include "study/inputs/example_inputs.hpp"

#include <cmath>
#include <string>

namespace aerial::tools {

namespace {

// Amplitude of a 6 % attenuated phase-shifting film, whose phase is pi.
const double kAttenuatedAmplitude = std::sqrt(0.06);

// N 128 at 10 nm: a 1280 nm field. Lengths in nm.
InputTable immersion(const char* title, double sigma) {
    InputTable t;
    t.title = title;
    t.params.gridSize = 128;
    t.params.pitch = 10.0;
    t.params.wavelength = 193.0;
    t.params.na = 1.35;
    t.params.sigma = sigma;
    return t;
}

void addClearField(InputTable& t, double transRe, const char* label) {
    // The reader limits edges to halfInt, N / 2 in integers: the whole field, also for odd N.
    const int halfInt = t.params.gridSize / 2;
    const double half = static_cast<double>(halfInt);
    t.rectangles.push_back({transRe, 0.0, -half, half, -half, half, label});
}

// 40 nm spaces at 80 nm pitch across the field: k1 = 40 * 1.35 / 193 = 0.28.
InputTable denseLines() {
    InputTable t = immersion("dense lines: 40 nm lines and spaces, 80 nm pitch, NA 1.35", 0.9);
    t.rectangles.push_back({1.0, 0.0, -64.0, -62.0, -64.0, 64.0, "space (half, at the edge)"});
    for (int k = -7; k <= 7; ++k) {
        t.rectangles.push_back({1.0, 0.0, 8.0 * k - 2.0, 8.0 * k + 2.0, -64.0, 64.0,
                                "space " + std::to_string(k + 8)});
    }
    t.rectangles.push_back({1.0, 0.0, 62.0, 64.0, -64.0, 64.0, "space (half, at the edge)"});
    return t;
}

// A 90 nm chrome line on a clear field, dry: the line is the clear field minus its own area.
InputTable isolatedLine() {
    InputTable t = immersion("isolated line: 90 nm dark line on a clear field, NA 0.93", 0.7);
    t.params.na = 0.93;
    addClearField(t, 1.0, "clear field");
    t.rectangles.push_back({-1.0, 0.0, -4.5, 4.5, -64.0, 64.0, "chrome line (cancels the field)"});
    return t;
}

// 8 x 8 holes of 70 nm at 160 nm pitch in a dark field.
InputTable contactHoles() {
    InputTable t =
        immersion("contact holes: 70 nm holes at 160 nm pitch, 8 x 8 array, NA 1.35", 0.7);
    for (int i = -4; i < 4; ++i) {
        for (int j = -4; j < 4; ++j) {
            const double cx = 16.0 * i + 8.0;
            const double cy = 16.0 * j + 8.0;
            t.rectangles.push_back({1.0, 0.0, cx - 3.5, cx + 3.5, cy - 3.5, cy + 3.5,
                                    "hole " + std::to_string((i + 4) * 8 + j + 5)});
        }
    }
    return t;
}

// A 50 nm trench turning a corner: two rectangles that meet without overlapping (an overlap
// would add up to twice the transmittance).
InputTable elbow() {
    InputTable t = immersion("elbow: 50 nm trench turning 90 degrees, two rectangles", 0.8);
    t.rectangles.push_back({1.0, 0.0, -2.5, 2.5, -30.0, 2.5, "vertical arm and corner"});
    t.rectangles.push_back({1.0, 0.0, 2.5, 30.0, -2.5, 2.5, "horizontal arm"});
    return t;
}

// One 80 nm hole in a 6 % attenuated phase-shifting film: the film (amplitude sqrt(0.06),
// phase pi) covers the field, the hole adds 1 minus the film's transmittance.
InputTable attenuatedContact() {
    InputTable t = immersion("attenuated PSM: 80 nm contact hole in a 6 % film of phase pi", 0.5);
    addClearField(t, -kAttenuatedAmplitude, "6 % film: sqrt(0.06) at phase pi");
    t.rectangles.push_back(
        {1.0 + kAttenuatedAmplitude, 0.0, -4.0, 4.0, -4.0, 4.0, "hole (1 minus the film)"});
    return t;
}

InputTable binaryContact() {
    InputTable t = immersion("binary twin: 80 nm contact hole in chrome", 0.5);
    t.rectangles.push_back({1.0, 0.0, -4.0, 4.0, -4.0, 4.0, "hole"});
    return t;
}

}  // namespace

const std::vector<ExampleInput>& exampleInputs() {
    static const std::vector<ExampleInput> examples{
        {"dense-lines", "40 nm lines and spaces at 80 nm pitch, NA 1.35: the resolution limit",
         denseLines},
        {"isolated-line", "a 90 nm dark line on a clear field, dry NA 0.93", isolatedLine},
        {"contact-holes", "8 x 8 array of 70 nm holes at 160 nm pitch, NA 1.35", contactHoles},
        {"elbow", "a 50 nm trench turning a corner, built from two rectangles", elbow},
        {"att-psm-contact", "an 80 nm hole in a 6 % attenuated phase-shifting film",
         attenuatedContact},
        {"binary-contact", "the same 80 nm hole in chrome: the binary twin of att-psm-contact",
         binaryContact},
    };
    return examples;
}

const ExampleInput* findExample(std::string_view name) {
    for (const ExampleInput& example : exampleInputs()) {
        if (name == example.name) {
            return &example;
        }
    }
    return nullptr;
}

// Where the fixed model is at its best for dry 193 nm: a 2560 nm field puts the pupil 12.3
// samples across (above the 10 the model needs), and sigma 0.65 puts the source points 4 and 8
// samples out, 0.2 % from their ideal places. NA 0.93 is above the scalar model's 0.6, which
// check notes: that is the one warning the template draws.
InputTable defaultTemplate() {
    InputTable t;
    t.title = "aerial input table: one 200 nm square opening (edit the values in column 2)";
    t.params.gridSize = 128;
    t.params.pitch = 20.0;
    t.params.wavelength = 193.0;
    t.params.na = 0.93;
    t.params.sigma = 0.65;
    t.rectangles.push_back({1.0, 0.0, -5.0, 5.0, -5.0, 5.0, "square opening, 200 nm"});
    return t;
}

}  // namespace aerial::tools
