#include "physical/imaging/image.hpp"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/parallel/thread_pool.hpp"
#include "physical/fft/fftw_memory.hpp"
#include "physical/fft/planner.hpp"
#include "physical/imaging/pupil.hpp"
#include "physical/stack/film_stack.hpp"

namespace aerial::imaging {

namespace {

// Source points summed together before their sum joins the total. Fixed, so the grouping of the
// sums (and the rounding of the result) does not depend on the thread count.
constexpr std::size_t kPointsPerBlock = 8;
// The image is merged in stripes, each taking the blocks in block order, so that several workers
// can merge at once (different stripes) without changing the order of any pixel's sum.
constexpr std::size_t kMergeStripes = 16;

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// A non-negative int as an index.
std::size_t idx(int i) {
    return static_cast<std::size_t>(i);
}

Complex unitPhase(double turns) {
    const double a = 2.0 * kPi * turns;
    return {std::cos(a), std::sin(a)};
}

// fftw_malloc'd complex buffer, so every buffer has the alignment the plans were made for.
class FftBuffer {
  public:
    explicit FftBuffer(std::size_t n)
        : data_(static_cast<fftw_complex*>(
              fftw_malloc(sizeof(fftw_complex) * std::max<std::size_t>(n, 1)))),
          size_(n) {
        if (data_ == nullptr) {
            throw std::bad_alloc();
        }
    }
    ~FftBuffer() { fftw_free(data_); }
    FftBuffer(const FftBuffer&) = delete;
    FftBuffer& operator=(const FftBuffer&) = delete;

    fftw_complex* get() const { return data_; }
    Complex* complex() const { return reinterpret_cast<Complex*>(data_); }
    std::size_t size() const { return size_; }
    void zero() const { std::fill(complex(), complex() + size_, Complex(0.0, 0.0)); }

  private:
    fftw_complex* data_;
    std::size_t size_;
};

class Plan {
  public:
    Plan() = default;
    ~Plan() {
        if (plan_ != nullptr) {
            const fft::PlannerLock lock;
            fftw_destroy_plan(plan_);
        }
    }
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    Plan(Plan&&) = delete;
    Plan& operator=(Plan&&) = delete;

    // Takes ownership of a plan made by the caller (under the planner's lock).
    void adopt(fftw_plan p) { plan_ = p; }

    // Out of place: a complex transform keeps its input, so a sparse input can be cleared again
    // entry by entry instead of whole.
    void execute(fftw_complex* in, fftw_complex* out) const { fftw_execute_dft(plan_, in, out); }
    explicit operator bool() const { return plan_ != nullptr; }

  private:
    fftw_plan plan_ = nullptr;
};

// One polarisation state of a source point: Jones vector and share of the point's power.
struct JonesState {
    std::array<double, 2> jones;
    double weight;
};

// The one or two states of a source point (no allocation: this runs once per point).
struct JonesStates {
    std::array<JonesState, 2> state{};
    int count = 0;

    const JonesState* begin() const { return state.data(); }
    const JonesState* end() const { return state.data() + count; }
};

JonesStates jonesStates(const SourcePoint& p, Polarization pol) {
    const double sx = p.sigma[0];
    const double sy = p.sigma[1];
    const bool centre = std::hypot(sx, sy) < 1e-12;
    const JonesStates unpolarized{{{{{1.0, 0.0}, 0.5}, {{0.0, 1.0}, 0.5}}}, 2};
    switch (pol) {
        case Polarization::Scalar:
        case Polarization::X:
            return {{{{{1.0, 0.0}, 1.0}}}, 1};
        case Polarization::Y:
            return {{{{{0.0, 1.0}, 1.0}}}, 1};
        case Polarization::TE:
        case Polarization::TM: {
            if (centre) {
                return unpolarized;
            }
            const double psi = std::atan2(sy, sx);
            if (pol == Polarization::TE) {
                return {{{{{-std::sin(psi), std::cos(psi)}, 1.0}}}, 1};
            }
            return {{{{{std::cos(psi), std::sin(psi)}, 1.0}}}, 1};
        }
        case Polarization::Unpolarized:
            return unpolarized;
    }
    return {};
}

// An order that passes the aperture for one source point.
struct PassingOrder {
    std::size_t index;  // into the coefficients
    Complex amplitude;  // c(m, n) P r phase
    std::array<std::array<double, 2>, 3> m;
    // With a film stack: the waves in the resist and the transfer at the depth being imaged
    // (in place of m).
    StackWaves waves;
    std::array<std::array<Complex, 2>, 3> mz;
};

// Units (a source point's polarisation state and field component) whose y step is done before
// their rows are: each row of the partial image then takes the chunk's units while it is in
// cache, instead of the whole image passing through the cache once per unit. The sum at each
// pixel still goes unit by unit in order, so the chunk does not change the result.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxChunk = 16;

// A worker's buffers. The transforms' inputs stay zero between uses (a point clears the entries
// it wrote), so nothing is cleared whole per point.
struct Workspace {
    std::vector<Complex> c;          // coefficients [(n + nMax) * slots + slot]
    FftBuffer columnsIn;             // ny x slots: the y step's input
    std::size_t unitStride;          // complex values per unit in `columns` (kept aligned)
    std::size_t chunk;               // units held in `columns`
    FftBuffer columns;               // chunk x (ny x slots): the y step's output per unit
    FftBuffer rowIn, row;            // nx: the x step's input and output
    std::vector<double> weights;     // of the units held
    std::vector<std::size_t> slice;  // of the units held: the depth slice they add into
    std::size_t held = 0;
    std::vector<PassingOrder> orders;

    Workspace(std::size_t coefficients, std::size_t columnSize, std::size_t nx)
        : c(coefficients),
          columnsIn(columnSize),
          unitStride((columnSize + 7) / 8 * 8),
          chunk(
              std::clamp<std::size_t>(kChunkBytes / (unitStride * sizeof(Complex)), 1, kMaxChunk)),
          columns(chunk * unitStride),
          rowIn(nx),
          row(nx),
          weights(chunk),
          slice(chunk, 0) {
        columnsIn.zero();
        rowIn.zero();
    }

    Complex* unitColumns(std::size_t u) const { return columns.complex() + u * unitStride; }
};

// The evaluation of sum_(m,n) C(m, n) exp(2 pi i (m j / nx' + n k / ny')) at every pixel, in
// two separable steps (along y for each column of orders present, then along x for each row),
// each by FFT when the pixel divides the period and by the direct sum otherwise.
struct Evaluator {
    const ImageGrid& grid;
    int mMax, nMax;
    int slots = 0;                  // distinct columns of orders after folding m modulo nx
    std::vector<int> slotOfM;       // m + mMax -> slot
    std::vector<int> columnOfSlot;  // slot -> pixel column index (FFT) or m (direct)
    std::vector<Complex> ey;        // direct y: [k * nRows + (n + nMax)]
    std::vector<Complex> ex;        // direct x: [j * slots + slot]
    Plan planY, planX;

    int nRows() const { return 2 * nMax + 1; }

    Evaluator(const ImageGrid& g, int mMaxIn, int nMaxIn, const Mask& mask)
        : grid(g), mMax(mMaxIn), nMax(nMaxIn) {
        const int mCount = 2 * mMax + 1;
        slotOfM.assign(static_cast<std::size_t>(mCount), -1);
        if (grid.periodicX) {
            std::vector<int> slotOfResidue(static_cast<std::size_t>(grid.nx), -1);
            for (int m = -mMax; m <= mMax; ++m) {
                const int residue = ((m % grid.nx) + grid.nx) % grid.nx;
                int& s = slotOfResidue[static_cast<std::size_t>(residue)];
                if (s < 0) {
                    s = slots++;
                    columnOfSlot.push_back(residue);
                }
                slotOfM[idx(m + mMax)] = s;
            }
        } else {
            for (int m = -mMax; m <= mMax; ++m) {
                slotOfM[idx(m + mMax)] = slots++;
                columnOfSlot.push_back(m);
            }
            ex.resize(static_cast<std::size_t>(grid.nx) * static_cast<std::size_t>(slots));
            for (int j = 0; j < grid.nx; ++j) {
                for (int s = 0; s < slots; ++s) {
                    ex[static_cast<std::size_t>(j) * static_cast<std::size_t>(slots) +
                       static_cast<std::size_t>(s)] =
                        unitPhase(columnOfSlot[static_cast<std::size_t>(s)] * grid.pixel[0] * j /
                                  mask.period.x);
                }
            }
        }
        if (!grid.periodicY) {
            ey.resize(static_cast<std::size_t>(grid.ny) * static_cast<std::size_t>(nRows()));
            for (int k = 0; k < grid.ny; ++k) {
                for (int n = -nMax; n <= nMax; ++n) {
                    ey[static_cast<std::size_t>(k) * static_cast<std::size_t>(nRows()) +
                       static_cast<std::size_t>(n + nMax)] =
                        unitPhase(n * grid.pixel[1] * k / mask.period.y);
                }
            }
        }
        // FFTW_ESTIMATE: the plan depends on the sizes alone, never on timings, so every run
        // makes the same plan and the same rounding.
        if (grid.periodicY) {
            const FftBuffer in(columnBufferSize());
            const FftBuffer out(columnBufferSize());
            const int n[1] = {grid.ny};
            const fft::PlannerLock lock;
            planY.adopt(fftw_plan_many_dft(1, n, slots, in.get(), nullptr, slots, 1, out.get(),
                                           nullptr, slots, 1, FFTW_BACKWARD, FFTW_ESTIMATE));
        }
        if (grid.periodicX) {
            const FftBuffer in(static_cast<std::size_t>(grid.nx));
            const FftBuffer out(static_cast<std::size_t>(grid.nx));
            const fft::PlannerLock lock;
            planX.adopt(
                fftw_plan_dft_1d(grid.nx, in.get(), out.get(), FFTW_BACKWARD, FFTW_ESTIMATE));
        }
        if ((grid.periodicY && !planY) || (grid.periodicX && !planX)) {
            throw std::runtime_error("FFTW could not plan the image transforms");
        }
    }

    std::size_t coefficientSize() const {
        return static_cast<std::size_t>(nRows()) * static_cast<std::size_t>(slots);
    }
    std::size_t columnBufferSize() const {
        return static_cast<std::size_t>(grid.ny) * static_cast<std::size_t>(slots);
    }
    std::size_t imageSize() const {
        return static_cast<std::size_t>(grid.nx) * static_cast<std::size_t>(grid.ny);
    }

    // The y step of the coefficients c [(n + nMax) * slots + slot] into A (ny x slots).
    void columnsOf(const std::vector<Complex>& c, const Workspace& w, Complex* A) const {
        const auto S = static_cast<std::size_t>(slots);
        if (grid.periodicY) {
            Complex* in = w.columnsIn.complex();
            for (int n = -nMax; n <= nMax; ++n) {
                const int r = ((n % grid.ny) + grid.ny) % grid.ny;
                const Complex* src = &c[idx(n + nMax) * S];
                Complex* dst = in + idx(r) * S;
                for (std::size_t s = 0; s < S; ++s) {
                    dst[s] += src[s];
                }
            }
            planY.execute(w.columnsIn.get(), reinterpret_cast<fftw_complex*>(A));
            for (int n = -nMax; n <= nMax; ++n) {
                const int r = ((n % grid.ny) + grid.ny) % grid.ny;
                std::fill(in + idx(r) * S, in + idx(r + 1) * S, Complex(0.0, 0.0));
            }
        } else {
            const auto R = static_cast<std::size_t>(nRows());
            for (int k = 0; k < grid.ny; ++k) {
                Complex* dst = A + idx(k) * S;
                std::fill(dst, dst + S, Complex(0.0, 0.0));
                const Complex* e = &ey[idx(k) * R];
                for (std::size_t r = 0; r < R; ++r) {
                    const Complex* src = &c[r * S];
                    for (std::size_t s = 0; s < S; ++s) {
                        dst[s] += src[s] * e[r];
                    }
                }
            }
        }
    }

    // The x step of the units held, row by row: adds weight_u * |E_u|^2 into `intensity`
    // [k * nx + j], unit after unit at each pixel.
    void addRows(Workspace& w, std::vector<double>& intensity) const {
        const auto S = static_cast<std::size_t>(slots);
        const auto nx = static_cast<std::size_t>(grid.nx);
        Complex* lineIn = w.rowIn.complex();
        Complex* line = w.row.complex();
        for (int k = 0; k < grid.ny; ++k) {
            for (std::size_t u = 0; u < w.held; ++u) {
                double* out = &intensity[w.slice[u] * imageSize() + idx(k) * nx];
                const Complex* src = w.unitColumns(u) + idx(k) * S;
                if (grid.periodicX) {
                    for (std::size_t s = 0; s < S; ++s) {
                        lineIn[columnOfSlot[s]] = src[s];
                    }
                    planX.execute(w.rowIn.get(), w.row.get());
                    for (std::size_t s = 0; s < S; ++s) {
                        lineIn[columnOfSlot[s]] = Complex(0.0, 0.0);
                    }
                } else {
                    for (std::size_t j = 0; j < nx; ++j) {
                        const Complex* e = &ex[j * S];
                        Complex sum(0.0, 0.0);
                        for (std::size_t s = 0; s < S; ++s) {
                            sum += src[s] * e[s];
                        }
                        line[j] = sum;
                    }
                }
                const double weight = w.weights[u];
                for (std::size_t j = 0; j < nx; ++j) {
                    out[j] += weight * std::norm(line[j]);
                }
            }
        }
        w.held = 0;
    }
};

// The work of one source point on a worker's buffers, added into `partial`.
struct PointImager {
    const Scene& scene;
    const MaskSpectrum& spectrum;
    const Evaluator& eval;
    std::vector<Complex> phaseX, phaseY;  // exp(2 pi i m x0 / Lx), exp(2 pi i n y0 / Ly)
    std::vector<double> depths;           // with a film stack: the depths imaged
    bool keepSlices = false;              // each depth into its own slice, else their mean

    PointImager(const Scene& s, const MaskSpectrum& sp, const Evaluator& e)
        : scene(s), spectrum(sp), eval(e) {
        if (s.stack) {
            depths = s.stack->depths();
            keepSlices = s.stack->keepsSlices();
        }
        for (int m = -e.mMax; m <= e.mMax; ++m) {
            phaseX.push_back(unitPhase(m * e.grid.x0 / s.mask.period.x));
        }
        for (int n = -e.nMax; n <= e.nMax; ++n) {
            phaseY.push_back(unitPhase(n * e.grid.y0 / s.mask.period.y));
        }
    }

    // The units of the point go into the workspace; a full chunk is added into `partial`, the
    // rest when the block ends (Evaluator::addRows). The coefficients are zero on entry and exit.
    void add(const SourcePoint& p, std::vector<double>& partial, Workspace& w) const {
        const Optics& optics = scene.optics;
        const Period& period = scene.mask.period;
        const bool scalar = optics.polarization == Polarization::Scalar;
        const JonesStates states = jonesStates(p, optics.polarization);
        const int components = scalar ? 1 : 3;
        const auto S = static_cast<std::size_t>(eval.slots);

        // Orders that pass the aperture, with their pupil values.
        std::vector<PassingOrder>& orders = w.orders;
        orders.clear();
        for (int n = eval.nMax * -1; n <= eval.nMax; ++n) {
            const double fy = p.frequency[1] + n / period.y;
            for (int m = -eval.mMax; m <= eval.mMax; ++m) {
                const Complex cmn = spectrum.at(m, n);
                if (cmn == Complex(0.0, 0.0)) {
                    continue;
                }
                const double fx = p.frequency[0] + m / period.x;
                if (!insideAperture(fx, fy, optics)) {
                    continue;
                }
                PassingOrder o;
                o.index = idx(n + eval.nMax) * S + idx(eval.slotOfM[idx(m + eval.mMax)]);
                const Complex shift = phaseX[idx(m + eval.mMax)] * phaseY[idx(n + eval.nMax)];
                if (scalar) {
                    o.amplitude = cmn * scalarPupil(fx, fy, optics) * shift;
                    o.m = {};
                } else {
                    const VectorPupil v = vectorPupil(fx, fy, optics);
                    o.amplitude = cmn * v.pupil * v.radiometric * shift;
                    o.m = v.m;
                }
                if (scene.stack) {
                    // The stack's waves in the resist for this order: they depend on |f| alone;
                    // the azimuth turns them into x, y, z.
                    o.waves = stackWaves(scene.stack->films, fx, fy, optics);
                }
                orders.push_back(o);
            }
        }
        if (orders.empty()) {
            return;
        }
        if (scene.stack) {
            addInStack(p, states, partial, w);
            return;
        }
        std::vector<Complex>& c = w.c;
        for (const JonesState& q : states) {
            const double weight = p.weight * q.weight;
            for (int comp = 0; comp < components; ++comp) {
                bool any = false;
                for (const PassingOrder& o : orders) {
                    const double t = scalar
                                         ? 1.0
                                         : o.m[static_cast<std::size_t>(comp)][0] * q.jones[0] +
                                               o.m[static_cast<std::size_t>(comp)][1] * q.jones[1];
                    if (t != 0.0) {
                        c[o.index] += o.amplitude * t;
                        any = true;
                    }
                }
                if (any) {
                    eval.columnsOf(c, w, w.unitColumns(w.held));
                    w.slice[w.held] = 0;
                    w.weights[w.held++] = weight;
                    if (w.held == w.chunk) {
                        eval.addRows(w, partial);
                    }
                }
                for (const PassingOrder& o : orders) {
                    c[o.index] = Complex(0.0, 0.0);
                }
            }
        }
    }

    // The units of a point inside the film stack: per depth, the transfer of each order into
    // the resist at that depth (s and p waves of the stack, recombined along x, y, z).
    void addInStack(const SourcePoint& p, const JonesStates& states, std::vector<double>& partial,
                    Workspace& w) const {
        const Optics& optics = scene.optics;
        const bool scalar = optics.polarization == Polarization::Scalar;
        const int components = scalar ? 1 : 3;
        std::vector<PassingOrder>& orders = w.orders;
        std::vector<Complex>& c = w.c;
        const double share = keepSlices ? 1.0 : 1.0 / static_cast<double>(depths.size());
        for (std::size_t d = 0; d < depths.size(); ++d) {
            const double z = depths[d];
            for (PassingOrder& o : orders) {
                o.mz = stackTransfer(o.waves, optics, z);
            }
            for (const JonesState& q : states) {
                const double weight = p.weight * q.weight * share;
                for (int comp = 0; comp < components; ++comp) {
                    const auto row = static_cast<std::size_t>(comp);
                    for (const PassingOrder& o : orders) {
                        const Complex t =
                            scalar ? o.mz[0][0]
                                   : o.mz[row][0] * q.jones[0] + o.mz[row][1] * q.jones[1];
                        c[o.index] += o.amplitude * t;
                    }
                    eval.columnsOf(c, w, w.unitColumns(w.held));
                    w.slice[w.held] = keepSlices ? d : 0;
                    w.weights[w.held++] = weight;
                    if (w.held == w.chunk) {
                        eval.addRows(w, partial);
                    }
                    for (const PassingOrder& o : orders) {
                        c[o.index] = Complex(0.0, 0.0);
                    }
                }
            }
        }
    }
};

// Adds the blocks' partial images into the total in block order, stripe by stripe, so every
// pixel's sum has the same order for any thread count; without making a worker wait for its
// turn. A finished block is parked with its buffer, and whichever worker comes by merges each
// stripe whose next block is parked (so several stripes merge at once). A worker waits only when
// every buffer of the pool is taken: one slow worker holds up the merging, not the others' work.
class OrderedMerge {
  public:
    using Progress = std::function<void(std::size_t)>;  // block fully merged, in block order

    OrderedMerge(std::vector<double>& total, std::size_t blocks, std::size_t capacity,
                 Progress progress)
        : total_(total),
          blocks_(blocks),
          progress_(std::move(progress)),
          buffers_(capacity),
          remaining_(capacity, 0),
          bufferOfBlock_(blocks, kNone),
          merged_(kMergeStripes, 0),
          busy_(kMergeStripes, false) {}

    // A buffer to compute a block into (merging parked stripes while none is free), or nothing
    // once a worker has failed.
    std::optional<std::size_t> acquire() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (failure_) {
                return std::nullopt;
            }
            if (!free_.empty()) {
                const std::size_t b = free_.back();
                free_.pop_back();
                return b;
            }
            if (allocated_ < buffers_.size()) {
                const std::size_t b = allocated_++;
                lock.unlock();
                // Only the acquirer touches this buffer until it parks it.
                buffers_[b].assign(total_.size(), 0.0);
                return b;
            }
            if (!mergeOne(lock)) {
                changed_.wait(lock);
            }
        }
    }

    std::vector<double>& buffer(std::size_t b) { return buffers_[b]; }

    // A buffer taken but not used.
    void release(std::size_t b) {
        std::unique_lock<std::mutex> lock(mutex_);
        free_.push_back(b);
        changed_.notify_all();
        while (mergeOne(lock)) {
        }
    }

    // The block's partial image is complete in buffer b.
    void park(std::size_t block, std::size_t b) {
        std::unique_lock<std::mutex> lock(mutex_);
        bufferOfBlock_[block] = b;
        remaining_[b] = kMergeStripes;
        changed_.notify_all();
        while (mergeOne(lock)) {
        }
    }

    void fail(std::exception_ptr e) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) {
            failure_ = std::move(e);
        }
        changed_.notify_all();
    }

    // After the workers: rethrows a failure, else merges what is left (nothing, normally).
    void finish() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        while (mergeOne(lock)) {
        }
        for (std::size_t m : merged_) {
            if (m != blocks_) {
                throw std::logic_error("imaging: a block of source points was not merged");
            }
        }
    }

  private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // Merges one stripe of the next block in order, when one is parked and no one is merging
    // that stripe; false when there is nothing to merge. Called and returns with the lock held.
    bool mergeOne(std::unique_lock<std::mutex>& lock) {
        for (std::size_t stripe = 0; stripe < kMergeStripes; ++stripe) {
            const std::size_t block = merged_[stripe];
            if (busy_[stripe] || block >= blocks_ || bufferOfBlock_[block] == kNone) {
                continue;
            }
            const std::size_t b = bufferOfBlock_[block];
            busy_[stripe] = true;
            lock.unlock();
            const std::size_t pixels = total_.size();
            const std::size_t first = pixels * stripe / kMergeStripes;
            const std::size_t last = pixels * (stripe + 1) / kMergeStripes;
            const std::vector<double>& partial = buffers_[b];
            for (std::size_t i = first; i < last; ++i) {
                total_[i] += partial[i];
            }
            lock.lock();
            busy_[stripe] = false;
            ++merged_[stripe];
            if (--remaining_[b] == 0) {
                bufferOfBlock_[block] = kNone;
                free_.push_back(b);
            }
            if (stripe + 1 == kMergeStripes && progress_) {
                progress_(block);  // the last stripe goes in block order: one call at a time
            }
            changed_.notify_all();
            return true;
        }
        return false;
    }

    std::vector<double>& total_;
    std::size_t blocks_;
    Progress progress_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<double>> buffers_;
    std::size_t allocated_ = 0;
    std::vector<std::size_t> free_;
    std::vector<std::size_t> remaining_;      // stripes of a parked buffer still to merge
    std::vector<std::size_t> bufferOfBlock_;  // kNone until parked
    std::vector<std::size_t> merged_;         // per stripe: blocks merged so far
    std::vector<bool> busy_;                  // per stripe: someone is merging it
    std::exception_ptr failure_;
};

double clearFieldIntensity(const Scene& scene, const std::vector<SourcePoint>& source) {
    const Optics& optics = scene.optics;
    double total = 0.0;
    for (const SourcePoint& p : source) {
        const double fx = p.frequency[0];
        const double fy = p.frequency[1];
        if (!insideAperture(fx, fy, optics)) {
            continue;
        }
        if (optics.polarization == Polarization::Scalar) {
            total += p.weight;
            continue;
        }
        const VectorPupil v = vectorPupil(fx, fy, optics);
        for (const JonesState& q : jonesStates(p, optics.polarization)) {
            double e2 = 0.0;
            for (int comp = 0; comp < 3; ++comp) {
                const double e = v.m[static_cast<std::size_t>(comp)][0] * q.jones[0] +
                                 v.m[static_cast<std::size_t>(comp)][1] * q.jones[1];
                e2 += e * e;
            }
            total += p.weight * q.weight * v.radiometric * v.radiometric * e2;
        }
    }
    return total;
}

// In double: a period of 1e12 nm has more pixels than an int holds, and is refused by count.
double countOver(double length, double pixel, bool& periodic) {
    const double ratio = length / pixel;
    const double k = std::round(ratio);
    periodic = k >= 1.0 && std::abs(ratio - k) <= 1e-9 * ratio;
    const double count = periodic ? k : std::floor(ratio);
    return std::max(1.0, count);
}

std::string countText(double count) {
    char text[32];
    (void)std::snprintf(text, sizeof text, count < 1e15 ? "%.0f" : "%.3g", count);
    return text;
}

}  // namespace

std::optional<std::string> imagePixelProblem(double nx, double ny) {
    if (!(nx * ny > kMaxImagePixels)) {
        return std::nullopt;
    }
    return countText(nx) + " x " + countText(ny) + " = " + countText(nx * ny) +
           " pixels, more than the " + countText(kMaxImagePixels) +
           " an image may have (a larger pixel or a smaller period)";
}

std::array<int, 2> orderWindow(const Mask& mask, const Optics& optics,
                               const std::vector<SourcePoint>& source) {
    double fx = 0.0;
    double fy = 0.0;
    for (const SourcePoint& p : source) {
        fx = std::max(fx, std::abs(p.frequency[0]));
        fy = std::max(fy, std::abs(p.frequency[1]));
    }
    const double cut = optics.na / optics.wavelength * (1.0 + 1e-9);
    // Held below 2^28 so that 2 m + 1 stays an int: so many orders are refused by count anyway.
    const auto orders = [](double v) {
        return static_cast<int>(std::min(std::floor(v), 268435456.0));
    };
    return {orders((cut + fx) * mask.period.x), orders((cut + fy) * mask.period.y)};
}

ImageGrid imageGrid(const ImageSampling& sampling, const Mask& mask, const Optics& optics) {
    const double lx = mask.period.x;
    const double ly = mask.period.y;
    if (!(lx > 0.0) || !(ly > 0.0)) {
        throw std::invalid_argument("mask.period must be positive");
    }
    ImageGrid g;
    // The counts in double until they pass the one pixel check, then in int.
    double nx = 0.0;
    double ny = 0.0;
    if (sampling.size) {
        nx = (*sampling.size)[0];
        ny = (*sampling.size)[1];
        if (nx <= 0 || ny <= 0) {
            throw std::invalid_argument("image.size must be positive");
        }
    } else if (sampling.pixel) {
        const double p = *sampling.pixel;
        if (!(p > 0.0)) {
            throw std::invalid_argument("image.pixel must be positive");
        }
        nx = countOver(lx, p, g.periodicX);
        ny = countOver(ly, p, g.periodicY);
    } else {
        const double p = optics.wavelength / (10.0 * optics.na);
        nx = std::max(1.0, std::ceil(lx / p - 1e-9));
        ny = std::max(1.0, std::ceil(ly / p - 1e-9));
    }
    if (const auto problem = imagePixelProblem(nx, ny)) {
        throw std::invalid_argument("image: " + *problem);
    }
    g.nx = static_cast<int>(nx);
    g.ny = static_cast<int>(ny);
    if (sampling.pixel) {
        const double p = *sampling.pixel;
        g.pixel = {g.periodicX ? lx / g.nx : p, g.periodicY ? ly / g.ny : p};
    } else {
        g.pixel = {lx / g.nx, ly / g.ny};
    }
    // Integer halving, as the engine's axis: the pixel nx / 2 sits at x = 0.
    const int halfX = g.nx / 2;
    const int halfY = g.ny / 2;
    g.x0 = -halfX * g.pixel[0];
    g.y0 = -halfY * g.pixel[1];
    return g;
}

namespace {

AerialImage imageOnGrid(const Scene& scene, const std::vector<SourcePoint>& source,
                        const ImageGrid& grid, const ImagingOptions& options) {
    const auto t0 = std::chrono::steady_clock::now();
    AerialImage out;
    out.grid = grid;
    out.sourcePointCount = source.size();
    out.clearField = clearFieldIntensity(scene, source);
    if (!(out.clearField > 0.0)) {
        throw std::invalid_argument(
            "source: no source point passes the aperture, so even a clear mask images dark");
    }
    const auto [mMax, nMax] = orderWindow(scene.mask, scene.optics, source);
    if (static_cast<double>(2 * mMax + 1) * static_cast<double>(2 * nMax + 1) > 2e7) {
        throw std::invalid_argument("mask.period: " + std::to_string(2 * mMax + 1) + " x " +
                                    std::to_string(2 * nMax + 1) +
                                    " diffraction orders reach the pupil; a period this large "
                                    "is beyond this model (at most 2e7 orders)");
    }
    ThreadPool spectrumPool(options.threads > 0 ? options.threads : hardwareThreadCount());
    const MaskSpectrum spectrum =
        maskSpectrum(scene.mask, -mMax, mMax, -nMax, nMax, &spectrumPool);
    out.orderCount = spectrum.values.size();
    const Evaluator eval(grid, mMax, nMax, scene.mask);
    const PointImager imager(scene, spectrum, eval);
    const auto t1 = std::chrono::steady_clock::now();
    out.spectrumSeconds = seconds(t0, t1);

    const std::size_t slices =
        scene.stack && scene.stack->keepsSlices() ? scene.stack->depths().size() : 1;
    if (scene.stack) {
        if (scene.stack->films.layers.empty()) {
            throw std::invalid_argument("stack: no layer to take the image in");
        }
        out.depths = scene.stack->depths();
    }
    const std::size_t pixels = eval.imageSize() * slices;
    out.intensity.assign(pixels, 0.0);
    const std::size_t blocks = (source.size() + kPointsPerBlock - 1) / kPointsPerBlock;
    int threads = options.threads > 0 ? options.threads
                                      : static_cast<int>(std::thread::hardware_concurrency());
    threads = static_cast<int>(std::clamp<std::size_t>(
        static_cast<std::size_t>(std::max(threads, 1)), 1, std::max<std::size_t>(blocks, 1)));

    // Spare buffers let workers run ahead of a slow one; within a memory budget.
    const std::size_t bufferBytes = pixels * sizeof(double);
    const std::size_t spare =
        std::clamp<std::size_t>((std::size_t{256} << 20) / std::max<std::size_t>(bufferBytes, 1), 1,
                                static_cast<std::size_t>(threads));
    const std::size_t capacity =
        std::min(blocks, threads == 1 ? 1 : static_cast<std::size_t>(threads) + spare);
    OrderedMerge merge(out.intensity, blocks, capacity, [&](std::size_t block) {
        if (options.progress) {
            options.progress(std::min(source.size(), (block + 1) * kPointsPerBlock), source.size());
        }
    });
    std::atomic<std::size_t> nextBlock{0};

    auto worker = [&]() {
        try {
            Workspace w(eval.coefficientSize(), eval.columnBufferSize(),
                        static_cast<std::size_t>(grid.nx));
            for (;;) {
                interruptionPoint();  // between blocks of source points
                const std::optional<std::size_t> buffer = merge.acquire();
                if (!buffer) {
                    return;  // another worker failed
                }
                const std::size_t block = nextBlock.fetch_add(1);
                if (block >= blocks) {
                    merge.release(*buffer);
                    return;
                }
                std::vector<double>& partial = merge.buffer(*buffer);
                std::fill(partial.begin(), partial.end(), 0.0);
                const std::size_t end = std::min(source.size(), (block + 1) * kPointsPerBlock);
                for (std::size_t s = block * kPointsPerBlock; s < end; ++s) {
                    imager.add(source[s], partial, w);
                }
                eval.addRows(w, partial);
                merge.park(block, *buffer);
            }
        } catch (...) {
            merge.fail(std::current_exception());
        }
    };

    // One worker a lane; each takes blocks until none is left.
    parallelFor(static_cast<std::size_t>(threads), threads, [&worker](std::size_t) { worker(); });
    merge.finish();
    for (double& v : out.intensity) {
        v /= out.clearField;
    }
    if (scene.stack && scene.stack->keepsSlices()) {
        // The slices kept; the image is their mean, summed in depth order.
        out.slices = std::move(out.intensity);
        const std::size_t plane = eval.imageSize();
        out.intensity.assign(plane, 0.0);
        for (std::size_t d = 0; d < slices; ++d) {
            for (std::size_t i = 0; i < plane; ++i) {
                out.intensity[i] += out.slices[d * plane + i];
            }
        }
        for (double& v : out.intensity) {
            v /= static_cast<double>(slices);
        }
    }
    out.imagingSeconds = seconds(t1, std::chrono::steady_clock::now());
    return out;
}

// The intensity's harmonics along an axis of period L with orders |m| <= mMax: two orders of one
// source point both inside the aperture, |f_s + g| <= NA / lambda, differ by at most 2 NA /
// lambda (the source point's frequency drops out of |E|^2), so |h| <= min(2 mMax, 2 NA L /
// lambda).
int intensityBand(int mMax, double period, const Optics& optics) {
    const double reach = 2.0 * optics.na * period / optics.wavelength * (1.0 + 1e-12);
    return std::min(2 * mMax, static_cast<int>(std::floor(reach)));
}

// The band-limit grid of an image inside a stack: G >= 2 band + 1 samples over the period give
// a trigonometric polynomial of harmonics |h| <= band exactly. Used when the output pixels are
// on the period's FFT grid and G is fewer on some axis: each depth slice then costs G_x G_y
// field samples instead of nx ny.
std::optional<ImageGrid> bandLimitGrid(const ImageGrid& grid, const Period& period, int bandX,
                                       int bandY) {
    if (!(grid.periodicX && grid.periodicY)) {
        return std::nullopt;
    }
    const int gx = std::min(fft::fastSize(2 * bandX + 1), grid.nx);
    const int gy = std::min(fft::fastSize(2 * bandY + 1), grid.ny);
    if (gx == grid.nx && gy == grid.ny) {
        return std::nullopt;
    }
    ImageGrid coarse = grid;
    coarse.nx = gx;
    coarse.ny = gy;
    coarse.pixel = {period.x / gx, period.y / gy};
    return coarse;
}

// One axis of the resampling: the coarse DFT bin c (of g) holds harmonic h; its bin on the n
// output pixels, or -1 for a bin beyond the band (zero but for rounding). An axis left at its
// own size (g == n) keeps every bin.
int resampledBin(int c, int g, int n, int band) {
    if (g == n) {
        return c;
    }
    const int h = c <= g / 2 ? c : c - g;
    if (std::abs(h) > band) {
        return -1;
    }
    return h >= 0 ? h : n + h;
}

// The planes of `values` (count planes of `from`) evaluated at the pixels of `to` (the same
// period and origin): each plane's DFT zero-padded to the finer grid and transformed back, the
// band-limited interpolation, exact for harmonics within (bandX, bandY). Plane by plane on the
// pool, each plane computed the same way whatever the lane: the same bits for any thread count.
std::vector<double> resampled(const std::vector<double>& values, std::size_t count,
                              const ImageGrid& from, const ImageGrid& to, int bandX, int bandY,
                              ThreadPool& pool) {
    const auto gx = static_cast<std::size_t>(from.nx);
    const auto gy = static_cast<std::size_t>(from.ny);
    const auto nx = static_cast<std::size_t>(to.nx);
    const auto ny = static_cast<std::size_t>(to.ny);
    const std::size_t halfIn = gx / 2 + 1;
    const std::size_t halfOut = nx / 2 + 1;
    std::vector<double> out(count * nx * ny);
    fftw_plan forward = nullptr;
    fftw_plan backward = nullptr;
    {
        auto realIn = fft::fftwArray<double>(gx * gy);
        auto specIn = fft::fftwArray<fftw_complex>(gy * halfIn);
        auto realOut = fft::fftwArray<double>(nx * ny);
        auto specOut = fft::fftwArray<fftw_complex>(ny * halfOut);
        const fft::PlannerLock lock;
        forward = fftw_plan_dft_r2c_2d(from.ny, from.nx, realIn.get(), specIn.get(), FFTW_ESTIMATE);
        backward =
            fftw_plan_dft_c2r_2d(to.ny, to.nx, specOut.get(), realOut.get(), FFTW_ESTIMATE);
    }
    struct Plans {
        fftw_plan forward, backward;
        ~Plans() {
            const fft::PlannerLock lock;
            if (forward != nullptr) {
                fftw_destroy_plan(forward);
            }
            if (backward != nullptr) {
                fftw_destroy_plan(backward);
            }
        }
    } const plans{forward, backward};
    if (forward == nullptr || backward == nullptr) {
        throw std::runtime_error("FFTW could not plan the image's resampling");
    }
    struct Lane {
        fft::FftwArray<double> realIn, realOut;
        fft::FftwArray<fftw_complex> specIn, specOut;
    };
    std::vector<Lane> lanes(static_cast<std::size_t>(pool.size()));
    const double scale = 1.0 / (static_cast<double>(gx) * static_cast<double>(gy));
    pool.forEach(static_cast<int>(count), [&](int plane, int laneIndex) {
        Lane& lane = lanes[static_cast<std::size_t>(laneIndex)];
        if (!lane.realIn) {
            lane.realIn = fft::fftwArray<double>(gx * gy);
            lane.specIn = fft::fftwArray<fftw_complex>(gy * halfIn);
            lane.realOut = fft::fftwArray<double>(nx * ny);
            lane.specOut = fft::fftwArray<fftw_complex>(ny * halfOut);
        }
        const auto p = static_cast<std::size_t>(plane);
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(p * gx * gy), gx * gy,
                    lane.realIn.get());
        fftw_execute_dft_r2c(plans.forward, lane.realIn.get(), lane.specIn.get());
        auto* specIn = reinterpret_cast<Complex*>(lane.specIn.get());
        auto* specOut = reinterpret_cast<Complex*>(lane.specOut.get());
        std::fill(specOut, specOut + ny * halfOut, Complex(0.0, 0.0));
        for (std::size_t k = 0; k < gy; ++k) {
            const int row = resampledBin(static_cast<int>(k), from.ny, to.ny, bandY);
            if (row < 0) {
                continue;
            }
            for (std::size_t j = 0; j < halfIn; ++j) {
                const int column = resampledBin(static_cast<int>(j), from.nx, to.nx, bandX);
                if (column >= 0 && static_cast<std::size_t>(column) < halfOut) {
                    specOut[idx(row) * halfOut + idx(column)] = specIn[k * halfIn + j] * scale;
                }
            }
        }
        fftw_execute_dft_c2r(plans.backward, lane.specOut.get(), lane.realOut.get());
        std::copy_n(lane.realOut.get(), nx * ny,
                    out.begin() + static_cast<std::ptrdiff_t>(p * nx * ny));
    });
    return out;
}

}  // namespace

AerialImage computeImage(const Scene& scene, const std::vector<SourcePoint>& source,
                         const ImageGrid& grid, const ImagingOptions& options) {
    if (scene.stack) {
        const auto [mMax, nMax] = orderWindow(scene.mask, scene.optics, source);
        const int bandX = intensityBand(mMax, scene.mask.period.x, scene.optics);
        const int bandY = intensityBand(nMax, scene.mask.period.y, scene.optics);
        if (const std::optional<ImageGrid> coarse =
                bandLimitGrid(grid, scene.mask.period, bandX, bandY)) {
            AerialImage out = imageOnGrid(scene, source, *coarse, options);
            const auto t = std::chrono::steady_clock::now();
            ThreadPool pool(options.threads > 0 ? options.threads : hardwareThreadCount());
            out.intensity = resampled(out.intensity, 1, *coarse, grid, bandX, bandY, pool);
            if (!out.slices.empty()) {
                out.slices =
                    resampled(out.slices, out.depths.size(), *coarse, grid, bandX, bandY, pool);
            }
            out.grid = grid;
            out.imagingSeconds += seconds(t, std::chrono::steady_clock::now());
            return out;
        }
    }
    return imageOnGrid(scene, source, grid, options);
}

SourceRefinement sourceRefinement(const Scene& scene, int depth, int threads) {
    SourceRefinement out;
    out.depth = depth;
    const Optics& optics = scene.optics;
    const Period& period = scene.mask.period;
    const double reach = (1.0 + std::sqrt(2.0)) * optics.na / optics.wavelength;
    const int mMax = static_cast<int>(std::floor(reach * period.x));
    const int nMax = static_cast<int>(std::floor(reach * period.y));
    if (static_cast<double>(2 * mMax + 1) * static_cast<double>(2 * nMax + 1) > 4e6) {
        return out;  // a quasi-continuous spectrum: no few orders stand out
    }
    ThreadPool pool(threads > 0 ? threads : hardwareThreadCount());
    const MaskSpectrum spectrum = maskSpectrum(scene.mask, -mMax, mMax, -nMax, nMax, &pool);
    struct Candidate {
        double magnitude;
        int m, n;
    };
    std::vector<Candidate> candidates;
    for (int n = -nMax; n <= nMax; ++n) {
        for (int m = -mMax; m <= mMax; ++m) {
            const double a = std::abs(spectrum.at(m, n));
            const double gx = m / period.x * optics.wavelength / optics.na;
            const double gy = n / period.y * optics.wavelength / optics.na;
            if ((m != 0 || n != 0) && a > 0.0 && std::hypot(gx, gy) <= 1.0 + std::sqrt(2.0)) {
                candidates.push_back({a, m, n});
            }
        }
    }
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return a.magnitude > b.magnitude; });
    for (const Candidate& c : candidates) {
        if (out.centres.size() >= kRefinementCircles ||
            c.magnitude < 0.02 * candidates.front().magnitude) {
            break;
        }
        out.centres.push_back({-c.m / period.x * optics.wavelength / optics.na,
                               -c.n / period.y * optics.wavelength / optics.na});
    }
    return out;
}

AerialImage computeImage(const Scene& scene, const ImagingOptions& options) {
    const std::vector<SourcePoint> source =
        sourcePoints(scene.source, scene.optics,
                     sourceRefinement(scene, kDefaultRefinementDepth, options.threads));
    const ImageGrid grid = imageGrid(scene.image, scene.mask, scene.optics);
    return computeImage(scene, source, grid, options);
}

}  // namespace aerial::imaging
