/*
 * Builds the matrix that says how strongly each pair of diffraction orders interferes under an
 * incoherent source, either multiplied out (assembleTcc) or left as its factor (amplitudeMatrix).
 * Both check the illumination, list candidate orders, sample the amplitude callback for each order
 * and term in parallel, drop the orders that stay dark and normalise by the clear field.
 * assembleTcc holds one block of amplitudes at a time plus the square matrix, while
 * amplitudeMatrix holds the amplitudes of all terms at once. The raster order set by
 * candidateOrders survives the dropping, and OrderSet::indexOf depends on it.
 */
#include "physical/hopkins/tcc.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "base/parallel/thread_pool.hpp"

namespace aerial::hopkins {

namespace {

using Matrix = Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic>;

// Terms per block of the sum T = Σ_blocks A_b A_bᴴ, and TCC rows per piece of work. Both are
// fixed so the order of every floating-point sum is the same for any thread count.
constexpr std::size_t kTermsPerBlock = 256;
constexpr std::ptrdiff_t kRowsPerTile = 64;

// Has to run before anything else touches the illumination: later code divides by the periods,
// calls `amplitude` untested and uses componentCount to index a three-element buffer. Tests
// written as !(x > 0.0) also refuse NaN, which x <= 0.0 would let through.
void checkIllumination(const Illumination& illumination, double periodX, double periodY) {
    if (!(periodX > 0.0) || !(periodY > 0.0) || !std::isfinite(periodX) ||
        !std::isfinite(periodY)) {
        throw std::invalid_argument("the period must be positive and finite");
    }
    if (illumination.terms.empty()) {
        throw std::invalid_argument("the source has no points");
    }
    if (illumination.componentCount < 1 || illumination.componentCount > 3) {
        throw std::invalid_argument("the field has 1 to 3 components");
    }
    if (!illumination.amplitude) {
        throw std::invalid_argument("no pupil amplitude was given");
    }
    if (!(illumination.pupilCutoff > 0.0) || !std::isfinite(illumination.pupilCutoff)) {
        throw std::invalid_argument("the pupil cut-off frequency must be positive");
    }
    // A weight of zero is accepted; such a term gives zero columns and adds nothing.
    for (const IlluminationTerm& t : illumination.terms) {
        if (!std::isfinite(t.fx) || !std::isfinite(t.fy) || !(t.weight >= 0.0) ||
            !std::isfinite(t.weight)) {
            throw std::invalid_argument("a source point has a non-finite position or weight");
        }
    }
}

}  // namespace

// Binary search, so `orders` must be sorted by n and then m, as candidateOrders lists them. The
// comparison here and the loops there have to change together.
std::ptrdiff_t OrderSet::indexOf(DiffractionOrder order) const {
    const auto it = std::lower_bound(orders.begin(), orders.end(), order,
                                     [](const DiffractionOrder& a, const DiffractionOrder& b) {
                                         return a.n != b.n ? a.n < b.n : a.m < b.m;
                                     });
    // lower_bound stops at the first order not before the wanted one, which may be a different
    // order, hence the equality test.
    if (it == orders.end() || !(*it == order)) {
        return -1;
    }
    return it - orders.begin();
}

namespace {

// The orders that some term can push through the pupil: |f_o| ≤ cut-off + the farthest term, in
// raster order. Throws when there are more than maxOrders.
std::vector<DiffractionOrder> candidateOrders(const Illumination& illumination, double periodX,
                                              double periodY, std::size_t maxOrders) {
    double sourceReach = 0.0;
    for (const IlluminationTerm& t : illumination.terms) {
        sourceReach = std::max(sourceReach, std::hypot(t.fx, t.fy));
    }
    // The slight widening keeps an order that lies exactly on the rim from being lost to rounding.
    // With a cut-off of 0.005, a farthest term of 0.004 and a period of 1000, the product is just
    // above 9, so floor gives 9 and not 8. A surplus candidate does no harm, as dark orders are
    // dropped later.
    const double reach = (illumination.pupilCutoff + sourceReach) * (1.0 + 1e-12);
    const double boundM = std::floor(reach * periodX);
    const double boundN = std::floor(reach * periodY);
    // About π·boundM·boundN orders lie in the disc: refuse early, before listing them.
    if (3.0 * (boundM + 1.0) * (boundN + 1.0) > 2.0 * static_cast<double>(maxOrders)) {
        // The estimate is capped at 1e18 so that an enormous period cannot overflow the cast to
        // long long.
        throw std::invalid_argument(
            "the period holds about " +
            std::to_string(static_cast<long long>(std::min(3.2 * boundM * boundN, 1e18))) +
            " diffraction orders, more than the " + std::to_string(maxOrders) +
            " a TCC is built for");
    }
    const int maxM = static_cast<int>(boundM);
    const int maxN = static_cast<int>(boundN);
    std::vector<DiffractionOrder> candidates;
    // n outside and m inside gives the raster order that the kept orders inherit.
    for (int n = -maxN; n <= maxN; ++n) {
        for (int m = -maxM; m <= maxM; ++m) {
            if (std::hypot(m / periodX, n / periodY) <= reach) {
                candidates.push_back({m, n});
            }
        }
    }
    // The early test is coarse and lets through up to about twice the limit. With maxOrders = 6000
    // and both bounds at 62 it compares 11907 with 12000 and passes, though the disc holds about
    // 12000 orders; this exact count then refuses it.
    if (candidates.size() > maxOrders) {
        throw std::invalid_argument("the period holds " + std::to_string(candidates.size()) +
                                    " diffraction orders, more than the " +
                                    std::to_string(maxOrders) + " a TCC is built for");
    }
    return candidates;
}

}  // namespace

// Shares the checks and the listing with assembleTcc, so it throws for the same bad input and for
// too many orders. It never calls the amplitude, so it cannot notice a dark clear field.
std::size_t candidateOrderCount(const Illumination& illumination, double periodX, double periodY,
                                std::size_t maxOrders) {
    checkIllumination(illumination, periodX, periodY);
    return candidateOrders(illumination, periodX, periodY, maxOrders).size();
}

// Adds A_b·A_bᴴ block by block into the lower triangle of a raw matrix over all candidates, then
// copies the lit orders out, normalised and mirrored. The raw matrix is rows² complex values: 6000
// candidates take 576 MB before the result is allocated.
Tcc assembleTcc(const Illumination& illumination, double periodX, double periodY, int threads,
                std::size_t maxOrders, const TccProgress& progress) {
    checkIllumination(illumination, periodX, periodY);
    const std::vector<DiffractionOrder> candidates =
        candidateOrders(illumination, periodX, periodY, maxOrders);

    const auto rows = static_cast<std::ptrdiff_t>(candidates.size());
    const std::size_t components = static_cast<std::size_t>(illumination.componentCount);
    const std::size_t termCount = illumination.terms.size();
    Matrix tcc = Matrix::Zero(rows, rows);

    // 600 terms run as blocks of 256, 256 and 88. Blocks follow one another, and the threads work
    // inside a block.
    for (std::size_t first = 0; first < termCount; first += kTermsPerBlock) {
        const std::size_t blockTerms = std::min(kTermsPerBlock, termCount - first);
        Matrix a(rows, static_cast<std::ptrdiff_t>(blockTerms * components));
        // One item fills one row of `a`, so threads never write the same element. `a` starts
        // uninitialised, and this loop sets every entry.
        parallelFor(static_cast<std::size_t>(rows), threads, [&](std::size_t row) {
            const DiffractionOrder o = candidates[row];
            const double ofx = o.m / periodX;
            const double ofy = o.n / periodY;
            Complex value[3];
            for (std::size_t j = 0; j < blockTerms; ++j) {
                const IlluminationTerm& t = illumination.terms[first + j];
                // Cleared before each call, so a callback that returns without writing outside the
                // pupil counts as zero and not as the previous term's value.
                value[0] = value[1] = value[2] = Complex(0.0, 0.0);
                illumination.amplitude(first + j, t.fx + ofx, t.fy + ofy, value);
                // The product of two entries of A must carry the weight once, so each gets its
                // root: a weight of 0.25 scales both by 0.5.
                const double scale = std::sqrt(t.weight);
                for (std::size_t k = 0; k < components; ++k) {
                    a(static_cast<std::ptrdiff_t>(row),
                      static_cast<std::ptrdiff_t>(j * components + k)) = scale * value[k];
                }
            }
        });
        // Only the orders some term of this block passes take part: a block of neighbouring
        // source points lights a fraction of them, and the product costs its square.
        std::vector<std::ptrdiff_t> lit;
        for (std::ptrdiff_t r = 0; r < rows; ++r) {
            if (a.row(r).squaredNorm() > 0.0) {
                lit.push_back(r);
            }
        }
        const auto count = static_cast<std::ptrdiff_t>(lit.size());
        Matrix packed(count, a.cols());
        for (std::ptrdiff_t i = 0; i < count; ++i) {
            packed.row(i) = a.row(lit[static_cast<std::size_t>(i)]);
        }
        // Lower triangle, one tile of rows at a time: P(r, 0 … r_end) = A_r A_{0…r_end}ᴴ, then
        // added into T at the orders' places (lit is ascending, so it stays the lower triangle).
        Matrix product(count, count);
        // Rounds up: 130 lit orders make 3 tiles of 64, 64 and 2 rows. When no term of the block
        // lights an order there are 0 tiles and nothing is added.
        const std::size_t tiles =
            static_cast<std::size_t>((count + kRowsPerTile - 1) / kRowsPerTile);
        // Tiles own separate rows of `product`, and `lit` maps distinct rows to distinct orders,
        // so the additions into `tcc` need no lock.
        parallelFor(tiles, threads, [&](std::size_t tile) {
            const std::ptrdiff_t r0 = static_cast<std::ptrdiff_t>(tile) * kRowsPerTile;
            const std::ptrdiff_t height = std::min(kRowsPerTile, count - r0);
            // The block is a full rectangle and so also holds entries above the diagonal within
            // the tile; the loop below stops at j = i and leaves them out. noalias() writes
            // without a temporary, which is valid because `packed` and `product` are separate
            // matrices.
            product.block(r0, 0, height, r0 + height).noalias() =
                packed.middleRows(r0, height) * packed.topRows(r0 + height).adjoint();
            for (std::ptrdiff_t i = r0; i < r0 + height; ++i) {
                const std::ptrdiff_t ti = lit[static_cast<std::size_t>(i)];
                for (std::ptrdiff_t j = 0; j <= i; ++j) {
                    tcc(ti, lit[static_cast<std::size_t>(j)]) += product(i, j);
                }
            }
        });
        if (progress) {
            progress(first + blockTerms, termCount);
        }
    }

    // Keep the orders that carry light for some term: a zero diagonal means a zero row.
    std::vector<std::ptrdiff_t> kept;
    // A position in `kept`, not in `candidates`; −1 until the zeroth order is found lit.
    std::ptrdiff_t zeroOrder = -1;
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        if (tcc(i, i).real() > 0.0) {
            if (candidates[static_cast<std::size_t>(i)] == DiffractionOrder{0, 0}) {
                zeroOrder = static_cast<std::ptrdiff_t>(kept.size());
            }
            kept.push_back(i);
        }
    }
    // zeroOrder is set just for a positive diagonal entry, so past this test the division by
    // clearField has a positive divisor.
    if (zeroOrder < 0) {
        throw std::invalid_argument(
            "the clear field is dark: no source point sends the zeroth order through the pupil");
    }

    Tcc out;
    out.orders.periodX = periodX;
    out.orders.periodY = periodY;
    const auto size = static_cast<std::ptrdiff_t>(kept.size());
    out.clearField =
        tcc(kept[static_cast<std::size_t>(zeroOrder)], kept[static_cast<std::size_t>(zeroOrder)])
            .real();
    out.matrix.assign(static_cast<std::size_t>(size * size), Complex(0.0, 0.0));
    for (std::ptrdiff_t j = 0; j < size; ++j) {
        const DiffractionOrder o = candidates[static_cast<std::size_t>(kept[j])];
        out.orders.orders.push_back(o);
        out.orders.maxM = std::max(out.orders.maxM, std::abs(o.m));
        out.orders.maxN = std::max(out.orders.maxN, std::abs(o.n));
        // `kept` is ascending, so i ≥ j reads the filled lower triangle of `tcc`; its upper
        // triangle was never written. The conjugate fills the other half of the result.
        for (std::ptrdiff_t i = j; i < size; ++i) {
            const Complex v = tcc(kept[i], kept[j]) / out.clearField;
            out.matrix[static_cast<std::size_t>(i + j * size)] = v;
            out.matrix[static_cast<std::size_t>(j + i * size)] = std::conj(v);
        }
        // The diagonal is real: Σ w |a|².
        out.matrix[static_cast<std::size_t>(j + j * size)] =
            Complex(out.matrix[static_cast<std::size_t>(j + j * size)].real(), 0.0);
    }
    return out;
}


// Works term by term instead of in blocks and keeps all amplitudes until the dark rows and columns
// are known. Memory grows with the term count: 2000 candidates, 500 terms and 3 components are
// 3,000,000 values, or 48 MB.
AmplitudeMatrix amplitudeMatrix(const Illumination& illumination, double periodX, double periodY,
                                int threads, std::size_t maxOrders) {
    checkIllumination(illumination, periodX, periodY);
    const std::vector<DiffractionOrder> candidates =
        candidateOrders(illumination, periodX, periodY, maxOrders);
    const std::size_t rows = candidates.size();
    const auto components = static_cast<std::size_t>(illumination.componentCount);
    const std::size_t termCount = illumination.terms.size();
    // One term's columns at a time: each is written by one thread, contiguously.
    std::vector<Complex> full(rows * termCount * components);
    parallelFor(termCount, threads, [&](std::size_t j) {
        const IlluminationTerm& t = illumination.terms[j];
        const double scale = std::sqrt(t.weight);
        // Entry (order r, term j, component k) lies at (j·components + k)·rows + r. With 10 rows
        // and 3 components, order 4 of term 2, component 1 is at 74.
        Complex* column = full.data() + j * components * rows;
        Complex value[3];
        for (std::size_t r = 0; r < rows; ++r) {
            value[0] = value[1] = value[2] = Complex(0.0, 0.0);
            illumination.amplitude(j, t.fx + candidates[r].m / periodX,
                                   t.fy + candidates[r].n / periodY, value);
            for (std::size_t k = 0; k < components; ++k) {
                column[k * rows + r] = scale * value[k];
            }
        }
    });
    // Orders no term lights are zero rows, columns that light nothing zero columns: both dropped.
    std::vector<double> rowEnergy(rows, 0.0);
    // This pass runs on the calling thread in one fixed order, so the energy sums do not depend on
    // `threads`.
    std::vector<std::size_t> liveColumns;
    for (std::size_t c = 0; c < termCount * components; ++c) {
        double energy = 0.0;
        for (std::size_t r = 0; r < rows; ++r) {
            const double e = std::norm(full[c * rows + r]);
            rowEnergy[r] += e;
            energy += e;
        }
        if (energy > 0.0) {
            liveColumns.push_back(c);
        }
    }
    std::vector<std::size_t> kept;
    AmplitudeMatrix out;
    out.orders.periodX = periodX;
    out.orders.periodY = periodY;
    for (std::size_t r = 0; r < rows; ++r) {
        if (rowEnergy[r] > 0.0) {
            if (candidates[r] == DiffractionOrder{0, 0}) {
                // The row's energy Σ w |a|² is the raw diagonal entry T(00, 00) that assembleTcc
                // divides by.
                out.clearField = rowEnergy[r];
            }
            kept.push_back(r);
            const DiffractionOrder o = candidates[r];
            out.orders.orders.push_back(o);
            out.orders.maxM = std::max(out.orders.maxM, std::abs(o.m));
            out.orders.maxN = std::max(out.orders.maxN, std::abs(o.n));
        }
    }
    // clearField keeps its initial 0 when the zeroth order is dark or was not kept.
    if (!(out.clearField > 0.0)) {
        throw std::invalid_argument(
            "the clear field is dark: no source point sends the zeroth order through the pupil");
    }
    // Each factor takes the root, so that A·Aᴴ is divided by clearField once: a clear field of 4
    // halves the amplitudes and quarters their products.
    const double norm = 1.0 / std::sqrt(out.clearField);
    out.columns = liveColumns.size();
    out.values.resize(kept.size() * out.columns);
    // Packs the live columns and kept rows together, both in ascending order, so the rows of
    // `values` match out.orders.
    for (std::size_t c = 0; c < out.columns; ++c) {
        const Complex* from = full.data() + liveColumns[c] * rows;
        Complex* to = out.values.data() + c * kept.size();
        for (std::size_t i = 0; i < kept.size(); ++i) {
            to[i] = from[kept[i]] * norm;
        }
    }
    return out;
}

}  // namespace aerial::hopkins
