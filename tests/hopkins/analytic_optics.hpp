// A small optical system written from the textbook formulas, independent of any imaging library:
// sampled sources, a scalar or three-component pupil, the spectrum of rectangles in a period and
// Abbe's sum over source points evaluated point by point. The kernels are checked against it.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

#include "physical/hopkins/kernel_image.hpp"
#include "physical/hopkins/tcc.hpp"

namespace aerial::testing {

using Complex = std::complex<double>;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

struct Optics {
    double wavelength = 193.0;  // nm
    double na = 0.93;
    double index = 1.0;    // immersion
    double defocus = 0.0;  // nm in the medium
    double coma = 0.0;     // waves of (3ρ³ − 2ρ) cos θ
    double sigmaIn = 0.0;  // annulus of the source; sigmaIn 0 is a disc
    double sigmaOut = 0.5;
    int rings = 6;           // source sampling: rings over the annulus' width
    int components = 1;      // 1 scalar; 3 a vector field
    bool azimuthal = false;  // vector: polarisation tangential to each source point (TE)
};

inline double cutoff(const Optics& o) {
    return o.na / o.wavelength;
}

// Source points on rings of equal width, each ring split into cells of about equal area; weights
// are the cells' areas over the annulus' area.
inline std::vector<hopkins::IlluminationTerm> sourcePoints(const Optics& o) {
    std::vector<hopkins::IlluminationTerm> terms;
    const double r0 = o.sigmaIn;
    const double r1 = o.sigmaOut;
    if (r1 <= 0.0) {
        terms.push_back({0.0, 0.0, 1.0});
        return terms;
    }
    const double total = r1 * r1 - r0 * r0;
    for (int ring = 0; ring < o.rings; ++ring) {
        const double a = r0 + (r1 - r0) * ring / o.rings;
        const double b = r0 + (r1 - r0) * (ring + 1) / o.rings;
        const double mid = 0.5 * (a + b);
        const int cells = std::max(1, static_cast<int>(std::round(kTwoPi * mid / (b - a))));
        for (int c = 0; c < cells; ++c) {
            const double phi = kTwoPi * (c + 0.5 * (ring % 2)) / cells + 0.1;
            const double radius = a == 0.0 ? 0.0 : mid;
            terms.push_back({radius * std::cos(phi) * cutoff(o), radius * std::sin(phi) * cutoff(o),
                             (b * b - a * a) / total / cells});
            if (a == 0.0) {
                break;  // the centre disc is one point
            }
        }
    }
    return terms;
}

// The pupil at frequency f for a source point at fs: circ at NA/λ, exact defocus phase, coma; the
// vector field projects a polarisation onto the plane wave's TE and TM directions.
inline void pupil(const Optics& o, double sx, double sy, double fx, double fy, Complex* out) {
    out[0] = out[1] = out[2] = Complex(0.0, 0.0);
    const double rho2 = (fx * fx + fy * fy) / (cutoff(o) * cutoff(o));
    if (rho2 > 1.0) {
        return;
    }
    const double k = o.index / o.wavelength;
    const double kz = std::sqrt(k * k - fx * fx - fy * fy);
    const double rho = std::sqrt(rho2);
    const double cosTheta = rho > 0.0 ? fx / (rho * cutoff(o)) : 0.0;
    const double waves = o.defocus * (kz - k) + o.coma * (3.0 * rho2 * rho - 2.0 * rho) * cosTheta;
    const Complex p = std::polar(1.0, kTwoPi * waves);
    if (o.components == 1) {
        out[0] = p;
        return;
    }
    // Incident polarisation: x, or tangential to the source point (TE about the axis).
    double ex = 1.0;
    double ey = 0.0;
    const double sr = std::hypot(sx, sy);
    if (o.azimuthal && sr > 0.0) {
        ex = -sy / sr;
        ey = sx / sr;
    }
    const double fr = std::hypot(fx, fy);
    double cx = 1.0;  // azimuth of the plane wave
    double cy = 0.0;
    if (fr > 0.0) {
        cx = fx / fr;
        cy = fy / fr;
    }
    const double te = -cy * ex + cx * ey;  // field along (−sinφ, cosφ, 0)
    const double tm = cx * ex + cy * ey;   // field along (cosθ cosφ, cosθ sinφ, −sinθ)
    const double cosT = kz / k;
    const double sinT = fr / k;
    const double radiometric = 1.0 / std::sqrt(cosT);
    out[0] = p * radiometric * (-cy * te + cosT * cx * tm);
    out[1] = p * radiometric * (cx * te + cosT * cy * tm);
    out[2] = p * radiometric * (-sinT * tm);
}

inline hopkins::Illumination illumination(const Optics& o) {
    hopkins::Illumination ill;
    ill.terms = sourcePoints(o);
    ill.componentCount = o.components;
    ill.pupilCutoff = cutoff(o);
    const std::vector<hopkins::IlluminationTerm> terms = ill.terms;
    ill.amplitude = [o, terms](std::size_t t, double fx, double fy, Complex* out) {
        pupil(o, terms[t].fx, terms[t].fy, fx, fy, out);
    };
    return ill;
}

// A rectangle [x1, x2] × [y1, y2] of transmittance t on a background b in one period.
struct Rect {
    double x1, x2, y1, y2;
    Complex t;
};

inline double sinc(double x) {
    return x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
}

// c_mn = b δ_mn + Σ (t − b) (wx wy / Lx Ly) sinc(m wx/Lx) sinc(n wy/Ly) e^{−2πi (m xc/Lx + n
// yc/Ly)}.
inline Complex maskOrder(const std::vector<Rect>& rects, Complex background, double lx, double ly,
                         int m, int n) {
    Complex c = (m == 0 && n == 0) ? background : Complex(0.0, 0.0);
    for (const Rect& r : rects) {
        const double wx = r.x2 - r.x1;
        const double wy = r.y2 - r.y1;
        const double xc = 0.5 * (r.x1 + r.x2);
        const double yc = 0.5 * (r.y1 + r.y2);
        c += (r.t - background) * (wx * wy / (lx * ly)) * sinc(m * wx / lx) * sinc(n * wy / ly) *
             std::polar(1.0, -kTwoPi * (m * xc / lx + n * yc / ly));
    }
    return c;
}

inline std::vector<Complex> maskSpectrum(const std::vector<Rect>& rects, Complex background,
                                         const hopkins::OrderSet& orders) {
    std::vector<Complex> c;
    for (const hopkins::DiffractionOrder& d : orders.orders) {
        c.push_back(maskOrder(rects, background, orders.periodX, orders.periodY, d.m, d.n));
    }
    return c;
}

// Abbe: I(x) = Σ_t w_t Σ_k |Σ_mn c_mn a_k(t, f_t + f_mn) e^{2πi f_mn·x}|² / I_clear, point by
// point, over every order the pupil can pass.
inline std::vector<double> abbeImage(const Optics& o, const std::vector<Rect>& rects,
                                     Complex background, double lx, double ly,
                                     const ImageGrid& g) {
    const std::vector<hopkins::IlluminationTerm> terms = sourcePoints(o);
    const double reach = 2.0 * cutoff(o) * (1.0 + 1e-9);
    const int mmax = static_cast<int>(reach * lx);
    const int nmax = static_cast<int>(reach * ly);
    double clear = 0.0;
    for (const auto& t : terms) {
        Complex a[3];
        pupil(o, t.fx, t.fy, t.fx, t.fy, a);
        clear += t.weight * (std::norm(a[0]) + std::norm(a[1]) + std::norm(a[2]));
    }
    std::vector<double> image(static_cast<std::size_t>(g.nx) * g.ny, 0.0);
    for (const auto& t : terms) {
        // The orders this point passes, with their amplitudes.
        struct Passed {
            int m, n;
            Complex a[3];
        };
        std::vector<Passed> passed;
        for (int n = -nmax; n <= nmax; ++n) {
            for (int m = -mmax; m <= mmax; ++m) {
                Passed p{m, n, {}};
                pupil(o, t.fx, t.fy, t.fx + m / lx, t.fy + n / ly, p.a);
                const Complex c = maskOrder(rects, background, lx, ly, m, n);
                for (Complex& v : p.a) {
                    v *= c;
                }
                if (std::norm(p.a[0]) + std::norm(p.a[1]) + std::norm(p.a[2]) > 0.0) {
                    passed.push_back(p);
                }
            }
        }
        for (int row = 0; row < g.ny; ++row) {
            for (int col = 0; col < g.nx; ++col) {
                const double x = g.x0 + g.pixel[0] * col;
                const double y = g.y0 + g.pixel[1] * row;
                Complex e[3];
                for (const Passed& p : passed) {
                    const Complex phase = std::polar(1.0, kTwoPi * (p.m * x / lx + p.n * y / ly));
                    for (int k = 0; k < 3; ++k) {
                        e[k] += p.a[k] * phase;
                    }
                }
                image[static_cast<std::size_t>(row) * g.nx + col] +=
                    t.weight * (std::norm(e[0]) + std::norm(e[1]) + std::norm(e[2])) / clear;
            }
        }
    }
    return image;
}

inline double maxAbsDifference(const std::vector<double>& a, const std::vector<double>& b) {
    double m = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        m = std::max(m, std::abs(a[i] - b[i]));
    }
    return m;
}

inline double maxAbs(const std::vector<double>& a) {
    double m = 0.0;
    for (double v : a) {
        m = std::max(m, std::abs(v));
    }
    return m;
}

}  // namespace aerial::testing
