/*
 * Turns a periodic kernel set into one of finite reach and resamples it onto the period of a tile.
 * ambitWindow comes first: it validates the input and fixes the box and the blur that the other
 * functions read. kernelsOnPeriod convolves each kernel's orders with the window's transform, one
 * axis at a time, and passes weights and energies through as they came. Nothing is cached between
 * calls, so the same window has to be given for every tile that is to see the same kernels.
 */
#include "study/fullchip/ambit.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace aerial::fullchip {

namespace {

constexpr double kPi = 3.14159265358979323846;
// e^{−x²/2} = 1e-9 at the window's Gaussian: both its spatial tail and its spectral reach.
constexpr double kTailDeviations = 6.0;
constexpr double kSpectralReach = 1.0245;  // √(ln 1e9 / (2π²))

std::string nm(double v) {
    return std::to_string(static_cast<long long>(std::lround(v))) + " nm";
}

}  // namespace

AmbitWindow ambitWindow(const hopkins::OrderSet& orders, double ambit, double bandFactor) {
    // Written as negated comparisons so that a NaN period fails too; the divisions below rely on
    // periods above zero.
    if (!(orders.periodX > 0.0) || !(orders.periodY > 0.0)) {
        throw std::invalid_argument("the kernels have no period");
    }
    if (!(bandFactor > 1.0) || !std::isfinite(bandFactor)) {
        throw std::invalid_argument("the band factor must be above 1");
    }
    const double half = 0.5 * std::min(orders.periodX, orders.periodY);
    AmbitWindow w;
    // An order limit of 0 is taken as 1, so that the band, a divisor below, cannot be zero. With
    // 20 orders on a 2048 nm period B is 20/2048 = 0.00977 per nm; a band factor of 3 then gives s
    // = 1.0245 / (2 · 0.00977) = 52.5 nm, an edge of 6s = 315 nm and, at the default ambit of 1024
    // nm, a flat half width of 709 nm.
    w.nativeBand = std::max(std::max(orders.maxM, 1) / orders.periodX,
                            std::max(orders.maxN, 1) / orders.periodY);
    w.band = bandFactor * w.nativeBand;
    w.soft = kSpectralReach / ((bandFactor - 1.0) * w.nativeBand);
    // Zero, a negative value and NaN all select the default here.
    w.ambit = ambit > 0.0 ? ambit : half;
    // The slack admits an ambit that equals half the period up to rounding.
    if (w.ambit > half * (1.0 + 1e-12)) {
        throw std::invalid_argument("an ambit of " + nm(w.ambit) +
                                    " reaches past half the kernels' period (" + nm(half) + ")");
    }
    w.flat = w.ambit - kTailDeviations * w.soft;
    if (!(w.flat > 0.0)) {
        throw std::invalid_argument("an ambit of " + nm(w.ambit) +
                                    " leaves the kernels no flat part (the window's edge is " +
                                    nm(kTailDeviations * w.soft) + " wide)");
    }
    return w;
}

double windowValue(const AmbitWindow& window, double x) {
    const double r = 1.0 / (window.soft * std::sqrt(2.0));
    return 0.5 * (std::erf((x + window.flat) * r) - std::erf((x - window.flat) * r));
}

double windowSpectrum(const AmbitWindow& window, double f) {
    const double u = 2.0 * window.flat * f;
    // Avoids 0/0 at f = 0, where the transform is the box's full width 2a.
    const double sinc = u == 0.0 ? 1.0 : std::sin(kPi * u) / (kPi * u);
    return 2.0 * window.flat * sinc *
           std::exp(-2.0 * kPi * kPi * window.soft * window.soft * f * f);
}

hopkins::KernelSet kernelsOnPeriod(const hopkins::KernelSet& native, const AmbitWindow& window,
                                   double periodX, double periodY) {
    const hopkins::OrderSet& in = native.orders;
    // Rounded down, so that no order lies beyond the band: at 0.0293 per nm and a 1000 nm period
    // mx is 29 and wx is 59.
    const int mx = static_cast<int>(std::floor(window.band * periodX));
    const int my = static_cast<int>(std::floor(window.band * periodY));
    const int wx = 2 * mx + 1;
    const int wy = 2 * my + 1;
    // A[m'][o] = Ŵ(m'/Wx − m_o/Px), B[n'][o] = Ŵ(n'/Wy − n_o/Py): the transform is separable.
    const int inM = 2 * in.maxM + 1;
    const int inN = 2 * in.maxN + 1;
    std::vector<double> a(static_cast<std::size_t>(wx) * inM);
    std::vector<double> b(static_cast<std::size_t>(wy) * inN);
    for (int m = -mx; m <= mx; ++m) {
        for (int o = -in.maxM; o <= in.maxM; ++o) {
            a[static_cast<std::size_t>(m + mx) * inM + (o + in.maxM)] =
                windowSpectrum(window, m / periodX - o / in.periodX);
        }
    }
    for (int n = -my; n <= my; ++n) {
        for (int o = -in.maxN; o <= in.maxN; ++o) {
            b[static_cast<std::size_t>(n + my) * inN + (o + in.maxN)] =
                windowSpectrum(window, n / periodY - o / in.periodY);
        }
    }
    hopkins::KernelSet out;
    out.orders.periodX = periodX;
    out.orders.periodY = periodY;
    out.orders.maxM = mx;
    out.orders.maxN = my;
    // n runs outside m, which is the layout of the target index n · wx + m below; the two must
    // change together.
    for (int n = -my; n <= my; ++n) {
        for (int m = -mx; m <= mx; ++m) {
            out.orders.orders.push_back({m, n});
        }
    }
    out.weights = native.weights;
    out.totalEnergy = native.totalEnergy;
    out.smallestEigenvalue = native.smallestEigenvalue;
    out.complete = native.complete;
    const std::size_t count = native.count();
    const std::size_t cells = out.orders.size();
    out.kernels.assign(count * cells, hopkins::Complex(0.0, 0.0));
    const double scale = 1.0 / (in.periodX * in.periodY);
    std::vector<hopkins::Complex> grid(static_cast<std::size_t>(inM) * inN);
    std::vector<hopkins::Complex> rows(static_cast<std::size_t>(inN) * wx);
    // Two passes cost far less than the double sum: with 41 native and 59 new orders an axis,
    // about 0.24 million products a kernel instead of 5.9 million.
    for (std::size_t k = 0; k < count; ++k) {
        std::fill(grid.begin(), grid.end(), hopkins::Complex(0.0, 0.0));
        const hopkins::Complex* phi = native.kernel(k);
        // The kernel's orders need not fill their box; those not listed stay zero on the dense
        // grid.
        for (std::size_t o = 0; o < in.size(); ++o) {
            const hopkins::DiffractionOrder d = in.orders[o];
            grid[static_cast<std::size_t>(d.n + in.maxN) * inM + (d.m + in.maxM)] = phi[o];
        }
        // Along x, then along y, each sum in a fixed order.
        for (int on = 0; on < inN; ++on) {
            for (int m = 0; m < wx; ++m) {
                hopkins::Complex sum(0.0, 0.0);
                for (int om = 0; om < inM; ++om) {
                    sum += a[static_cast<std::size_t>(m) * inM + om] *
                           grid[static_cast<std::size_t>(on) * inM + om];
                }
                rows[static_cast<std::size_t>(on) * wx + m] = sum;
            }
        }
        hopkins::Complex* target = out.kernels.data() + k * cells;
        for (int n = 0; n < wy; ++n) {
            for (int m = 0; m < wx; ++m) {
                hopkins::Complex sum(0.0, 0.0);
                for (int on = 0; on < inN; ++on) {
                    sum += b[static_cast<std::size_t>(n) * inN + on] *
                           rows[static_cast<std::size_t>(on) * wx + m];
                }
                target[static_cast<std::size_t>(n) * wx + m] = sum * scale;
            }
        }
    }
    return out;
}

}  // namespace aerial::fullchip
