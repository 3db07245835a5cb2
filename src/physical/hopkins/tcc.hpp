// Hopkins' transmission cross-coefficients (TCC) of a periodic mask's diffraction orders.
//
// A mask of period (Lx, Ly) diffracts only into the orders (m, n), spatial frequency
// f_mn = (m / Lx, n / Ly) in 1/nm, with complex amplitudes c_mn (its Fourier coefficients). Each
// incoherent illumination term t (a source point in one polarisation state, weight w_t) sends the
// order into the image as plane waves whose field component k has amplitude
// c_mn · a_k(t, f_t + f_mn), f_t being the term's own frequency at the mask. The image is
//
//   I(x) = Σ_t w_t Σ_k |Σ_mn c_mn a_k(t, f_t + f_mn) e^{+2πi f_mn·x}|²
//        = Σ_mn Σ_m'n' c_mn c*_m'n' T(mn, m'n') e^{+2πi (f_mn − f_m'n')·x},
//
//   T(o, o') = Σ_t w_t Σ_k a_k(t, f_t + f_o) a*_k(t, f_t + f_o') / I_clear,
//
// with I_clear = the raw T(00, 00), the image of a clear mask (c_00 = 1), so a clear field is 1.
// T = A·Aᴴ with A(o, (t, k)) = √w_t a_k(t, f_t + f_o) / √I_clear: Hermitian and positive
// semi-definite by construction. Scalar imaging is the case of one component.
#pragma once

#include <complex>
#include <cstddef>
#include <functional>
#include <vector>

namespace aerial::hopkins {

using Complex = std::complex<double>;

// Diffraction order (m, n): spatial frequency (m / periodX, n / periodY).
struct DiffractionOrder {
    int m = 0;
    int n = 0;
    bool operator==(const DiffractionOrder&) const = default;
};

// The orders a set of kernels covers: those the pupil passes for at least one illumination term,
// in raster order (n ascending, then m ascending). Every |m| ≤ maxM and |n| ≤ maxN.
struct OrderSet {
    double periodX = 0.0;  // nm
    double periodY = 0.0;  // nm
    int maxM = 0;
    int maxN = 0;
    std::vector<DiffractionOrder> orders;

    std::size_t size() const { return orders.size(); }
    // Index of an order in `orders`, or -1 when it is not kept.
    std::ptrdiff_t indexOf(DiffractionOrder order) const;
};

// One incoherent term of the illumination: the frequency (fx, fy) in 1/nm of its plane wave at the
// mask (the source point's direction cosines over the wavelength) and its weight.
struct IlluminationTerm {
    double fx = 0.0;
    double fy = 0.0;
    double weight = 0.0;
};

// a_k(t, f) for k = 0 … componentCount − 1, written to components[k]: the amplitude of image
// field component k for the plane wave of term `term` leaving the mask at total frequency
// (fx, fy). Zero outside the pupil. Called concurrently from several threads: it must be a pure
// function of its arguments.
using TermAmplitude =
    std::function<void(std::size_t term, double fx, double fy, Complex* components)>;

struct Illumination {
    std::vector<IlluminationTerm> terms;
    int componentCount = 1;  // 1 (scalar) to 3 (Ex, Ey, Ez)
    TermAmplitude amplitude;
    // NA / λ in 1/nm: every amplitude vanishes for |f| above it. Bounds the orders tried.
    double pupilCutoff = 0.0;
};

// The normalised TCC over the kept orders: matrix(i, j) = T(orders[i], orders[j]) stored
// column-major at matrix[i + j·size]. Both triangles are filled.
struct Tcc {
    OrderSet orders;
    std::vector<Complex> matrix;
    double clearField = 0.0;  // I_clear, the raw T(00, 00) it was divided by
};

// Called with (terms done, terms) after each block of terms, on the calling thread.
using TccProgress = std::function<void(std::size_t, std::size_t)>;

// Assembles the TCC of `illumination` for a mask of period (periodX, periodY) nm. The sum over
// terms runs in blocks of a fixed size in a fixed order, so the result does not depend on
// `threads` (≥ 1). Throws std::invalid_argument for non-positive periods, an empty illumination,
// a dark clear field, or more orders than `maxOrders` (the TCC holds maxOrders² values).
Tcc assembleTcc(const Illumination& illumination, double periodX, double periodY, int threads,
                std::size_t maxOrders = 6000, const TccProgress& progress = {});

// The amplitude matrix of the same TCC, T = A·Aᴴ, without forming T: A(o, c) = √w_t a_k(t, f_t +
// f_o) / √I_clear for column c = (term t, component k), over the orders some term lights (the
// TCC's orders, in its raster order), stored column-major at values[o + c·orders.size()]. Columns
// that light no order are left out. Throws as assembleTcc does.
struct AmplitudeMatrix {
    OrderSet orders;
    std::vector<Complex> values;
    std::size_t columns = 0;
    double clearField = 0.0;  // I_clear, the raw Σ |A(00, c)|² it was divided by
};
AmplitudeMatrix amplitudeMatrix(const Illumination& illumination, double periodX, double periodY,
                                int threads, std::size_t maxOrders = 6000);

// How many orders assembleTcc tries for this illumination and period (those some term could
// light, before the dark ones are dropped): an upper bound of the TCC's size, found cheaply.
std::size_t candidateOrderCount(const Illumination& illumination, double periodX, double periodY,
                                std::size_t maxOrders = 6000);

}  // namespace aerial::hopkins
