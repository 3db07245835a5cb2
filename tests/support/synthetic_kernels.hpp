#pragma once
// A partially coherent-looking kernel set and an axis-aligned rectangle, shared by the tests of
// the tiled paths (full-chip image, tiled ILT, tiled OPC).
#include <cmath>

#include "physical/hopkins/kernel_set.hpp"
#include "physical/layout/geometry.hpp"

namespace aerial::testing {

// Orders within a disk of `radius` on a 2048 nm period, `count` smooth kernels of halving weight
// (deterministic, not symmetric).
inline hopkins::KernelSet syntheticKernels(int radius, int count = 3) {
    hopkins::KernelSet k;
    k.orders.periodX = k.orders.periodY = 2048.0;
    k.orders.maxM = k.orders.maxN = radius;
    for (int n = -radius; n <= radius; ++n) {
        for (int m = -radius; m <= radius; ++m) {
            if (m * m + n * n <= radius * radius) {
                k.orders.orders.push_back({m, n});
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        k.weights.push_back(1.0 / (1 << i));
        for (const hopkins::DiffractionOrder& o : k.orders.orders) {
            const double r = std::hypot(o.m, o.n) / radius;
            const double a = i == 0 ? 1.0 : 0.4 * std::cos(i * 1.3 + 0.7 * o.m) * r;
            k.kernels.emplace_back(a * (1.0 - 0.3 * r * r), 0.1 * i * std::sin(0.5 * o.n));
        }
    }
    k.totalEnergy = 1.75;
    return k;
}

inline layout::Polygon rect(double x1, double y1, double x2, double y2) {
    return {{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}};
}

}  // namespace aerial::testing
