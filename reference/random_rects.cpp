#include "reference/random_rects.hpp"

#include <random>

namespace aerial::reference {

std::vector<tools::InputRectangle> randomRects(int count, int n, unsigned seed) {
    std::mt19937 random(seed);
    const int half = n > 0 ? n / 2 : 0;
    std::uniform_int_distribution<int> edge(-half, half);
    std::uniform_real_distribution<double> trans(-1.0, 1.0);
    std::vector<tools::InputRectangle> rects;
    for (int i = 0; i < count; ++i) {
        tools::InputRectangle r;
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
