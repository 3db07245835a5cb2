/*
 * Draws each rectangle's transmittance and four edges from one seeded generator. The edges are
 * independent, so x1 may exceed x2, and likewise for y.
 */
#include "reference/random_rects.hpp"

#include <random>

namespace aerial::reference {

std::vector<MaskRect> randomRects(int count, int n, unsigned seed, EdgeSteps steps) {
    std::mt19937 random(seed);
    // A grid size of zero or less puts every edge at 0.
    const int half = n > 0 ? n / 2 : 0;
    std::uniform_int_distribution<int> edge(-half, half);
    std::uniform_int_distribution<int> hundredths(-100 * half, 100 * half);
    std::uniform_real_distribution<double> trans(-1.0, 1.0);
    auto next = [&]() -> double {
        if (steps == EdgeSteps::WholeSamples) {
            return edge(random);
        }
        // With n = 8 the draw spans -400..400, and 137 becomes 1.37.
        return hundredths(random) / 100.0;
    };
    std::vector<MaskRect> rects;
    for (int i = 0; i < count; ++i) {
        MaskRect r{};
        // The order of draws decides which mask a seed gives.
        r.transRe = trans(random);
        r.transIm = trans(random);
        r.x1 = next();
        r.x2 = next();
        r.y1 = next();
        r.y2 = next();
        rects.push_back(r);
    }
    return rects;
}

}  // namespace aerial::reference
