/*
 * Reduces real-valued images to 0/1 bytes and scores one such image against another. sigmoidPrint
 * and binarize produce bytes of the kind differingPixels and epeCheckpoints read, the latter two
 * treating any non-zero byte as set. epeCheckpoints works in stages: target to boundary, boundary
 * to edge bits, bits to runs, runs to checkpoints. The nominal print is probed only in the last
 * stage, so checkpoint positions depend on the target and the rules alone. epeViolations counts
 * the flagged ones, and the functions share no state.
 */
#include "physical/resist/contest_metrics.hpp"

#include <array>
#include <cmath>
#include <stdexcept>

namespace aerial::resist {

std::vector<unsigned char> sigmoidPrint(const std::vector<double>& intensity, double scale,
                                        const SigmoidResist& resist) {
    std::vector<unsigned char> out(intensity.size());
    for (std::size_t i = 0; i < intensity.size(); ++i) {
        // The literal sigmoid, not I ≥ threshold: within rounding of the threshold they differ,
        // and the scores count the sigmoid's pixels. Away from it (|z| > 1e-6) the sign of z
        // decides as the sigmoid would, without an exp per pixel.
        const double z = resist.steepness * (scale * intensity[i] - resist.threshold);
        if (z > 1e-6) {
            out[i] = 1;
        } else if (z < -1e-6) {
            out[i] = 0;
        } else {
            // At z = 0 the quotient is exactly 0.5 and the pixel prints; so does a z of -1e-17,
            // because exp(-z) rounds to 1. A NaN fails both comparisons above, lands here and
            // yields 0.
            out[i] = 1.0 / (1.0 + std::exp(-z)) >= 0.5 ? 1 : 0;
        }
    }
    return out;
}

std::vector<unsigned char> binarize(const std::vector<double>& values) {
    std::vector<unsigned char> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        out[i] = values[i] >= 0.5 ? 1 : 0;
    }
    return out;
}

std::size_t differingPixels(const std::vector<unsigned char>& a,
                            const std::vector<unsigned char>& b) {
    if (a.size() != b.size()) {
        throw std::invalid_argument("the two images differ in size");
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Both sides are reduced to set or unset first, so 1 against 255 is no difference.
        count += (a[i] != 0) != (b[i] != 0) ? 1 : 0;
    }
    return count;
}

std::vector<EpeCheckpoint> epeCheckpoints(const std::vector<unsigned char>& target,
                                          const std::vector<unsigned char>& nominal, int size,
                                          const EpeRules& rules) {
    const auto cells = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
    if (size < 1 || target.size() != cells || nominal.size() != cells) {
        throw std::invalid_argument("the target and the print must be size × size images");
    }
    auto at = [&](const std::vector<unsigned char>& image, int x, int y) -> bool {
        return x >= 0 && y >= 0 && x < size && y < size &&
               image[static_cast<std::size_t>(y) * size + x] != 0;
    };
    // The target and its boundary on a grid padded by one pixel of outside on every side, so
    // the neighbour tests need no bounds checks.
    const std::size_t w = static_cast<std::size_t>(size) + 2;
    // Pixel (x, y) sits at (y + 1)·w + x + 1 here: with size 3, w is 5 and pixel (0, 0) has index
    // 6.
    std::vector<unsigned char> padded(w * w, 0);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            padded[(y + 1) * w + (x + 1)] = target[static_cast<std::size_t>(y) * size + x] != 0;
        }
    }
    std::vector<unsigned char> boundary(w * w, 0);
    for (std::size_t y = 1; y <= static_cast<std::size_t>(size); ++y) {
        const unsigned char* up = &padded[(y + 1) * w];
        const unsigned char* row = &padded[y * w];
        const unsigned char* down = &padded[(y - 1) * w];
        for (std::size_t x = 1; x <= static_cast<std::size_t>(size); ++x) {
            if (row[x] == 0) {
                continue;
            }
            // Diagonals count too, so the pixel in a concave corner, which lacks only a diagonal
            // neighbour, is boundary as well.
            const bool inside = up[x - 1] && up[x] && up[x + 1] && row[x - 1] && row[x + 1] &&
                                down[x - 1] && down[x] && down[x + 1];
            boundary[y * w + x] = inside ? 0 : 1;
        }
    }
    // Members of the vertical (bit 1) and horizontal (bit 2) edges.
    std::vector<unsigned char> edges(w * w, 0);
    for (std::size_t y = 1; y <= static_cast<std::size_t>(size); ++y) {
        for (std::size_t x = 1; x <= static_cast<std::size_t>(size); ++x) {
            const std::size_t i = y * w + x;
            if (boundary[i] == 0) {
                continue;
            }
            // On a wide rectangle the middle of a horizontal side has boundary pixels left and
            // right but not both above and below, so it gets bit 2 only; a corner gets both bits
            // and joins a run of each orientation.
            const bool vertical = !(boundary[i - 1] && boundary[i + 1]);
            const bool horizontal = !(boundary[i - w] && boundary[i + w]);
            edges[i] = static_cast<unsigned char>((vertical ? 1 : 0) | (horizontal ? 2 : 0));
        }
    }
    std::vector<EpeCheckpoint> out;
    // One pass per orientation: `along` steps along the run, `across` to the sides.
    for (int vertical = 1; vertical >= 0; --vertical) {
        const unsigned char bit = vertical != 0 ? 1 : 2;
        auto member = [&](int x, int y) {
            return (edges[(static_cast<std::size_t>(y) + 1) * w + static_cast<std::size_t>(x) + 1] &
                    bit) != 0;
        };
        for (int line = 0; line < size; ++line) {
            int pos = 0;
            while (pos < size) {
                auto point = [&](int p) {
                    return vertical != 0 ? std::array<int, 2>{line, p} : std::array<int, 2>{p, line};
                };
                if (!member(point(pos)[0], point(pos)[1])) {
                    ++pos;
                    continue;
                }
                const int start = pos;
                while (pos < size && member(point(pos)[0], point(pos)[1])) {
                    ++pos;
                }
                const int length = pos - start;
                const int end = pos - 1;
                std::vector<int> checks;
                // With spacing 40, a run of 80 pixels from 0 gets the single checkpoint 40.
                // Spacing must be positive, as the series below advance by it.
                if (length <= 2 * rules.spacing) {
                    checks.push_back(start + length / 2);
                } else {
                    // From each end inwards, each series up to the run's middle (start + end)/2.
                    for (int c = start + rules.spacing; 2 * c <= start + end; c += rules.spacing) {
                        checks.push_back(c);
                    }
                    std::vector<int> fromEnd;
                    // The strict test complements the `<=` above, so the middle is not taken
                    // twice: a run 0..199 gives 40 and 80 from the start, 159 and 119 from the
                    // end, while 0..80 gives 40 once.
                    for (int c = end - rules.spacing; 2 * c > start + end; c -= rules.spacing) {
                        fromEnd.push_back(c);
                    }
                    // Reversing the second series leaves `checks` in ascending order, so front()
                    // is the checkpoint nearest the start, which the inside test below relies on.
                    checks.insert(checks.end(), fromEnd.rbegin(), fromEnd.rend());
                }
                // The inside: the side of the first checkpoint where the target is 1.
                const auto first = point(checks.front());
                const int sx = vertical != 0 ? 1 : 0;
                const int sy = vertical != 0 ? 0 : 1;
                const bool plus = at(target, first[0] + sx, first[1] + sy);
                const bool minus = at(target, first[0] - sx, first[1] - sy);
                // Only a target pixel on the minus side alone flips the sign; a line one pixel
                // wide has neither and keeps +1.
                const int sign = (plus || !minus) ? 1 : -1;
                for (int c : checks) {
                    const auto q = point(c);
                    EpeCheckpoint e;
                    e.x = q[0];
                    e.y = q[1];
                    e.inwardX = sign * sx;
                    e.inwardY = sign * sy;
                    // For a checkpoint at x = 100 with inwardX = 1 and distance 15, the print must
                    // be set at 115 and unset at 85. An inside probe beyond the border reads unset
                    // and so counts as a violation.
                    const bool inward = !at(nominal, q[0] + rules.distance * e.inwardX,
                                            q[1] + rules.distance * e.inwardY);
                    const bool outward = at(nominal, q[0] - rules.distance * e.inwardX,
                                            q[1] - rules.distance * e.inwardY);
                    e.violates = inward || outward;
                    out.push_back(e);
                }
            }
        }
    }
    return out;
}

// Size errors thrown by epeCheckpoints pass through to the caller.
std::size_t epeViolations(const std::vector<unsigned char>& target,
                          const std::vector<unsigned char>& nominal, int size,
                          const EpeRules& rules) {
    std::size_t count = 0;
    for (const EpeCheckpoint& e : epeCheckpoints(target, nominal, size, rules)) {
        count += e.violates ? 1 : 0;
    }
    return count;
}

}  // namespace aerial::resist
