// The ICCAD-2013 contest's kernel files: fh0.bin … fh{K−1}.bin and scales.txt.
//
// Each .bin holds five big-endian int32 words (35, 35, 2, a constant, 0), then 35 × 35 complex
// values as big-endian float32 pairs (re, im), then 4 bytes: 9,824 bytes. The values raw[i] are
// the kernel's frequency samples K[a][b] = raw[b·35 + a], a the row (y) index, b the column (x),
// index i standing for the frequency (i − 17)/2048 nm⁻¹ (the zero order at index 17). In this
// library's terms the kernel φ_k at the order (m, n) = (b − 17, a − 17) of a 2048 nm period, with
// the weight λ_k = s_k from scales.txt (the count, then the weights). The image is then
// I = Σ_k s_k |E_k|², E_k(x) = Σ_(m,n) c_mn φ_k(m, n) e^{+2πi f·x}, c the mask's Fourier
// coefficients (FFT(mask)/N²): no other normalisation. The kernels' scale is their own (a
// clear mask images to 0.9515 at the contest's nominal corner, not 1).
//
// Two readings of the bytes:
//  - Byte20: the values start right after the five words, at byte 20. This is the reading behind
//    every published score on these files (and it is the default): the open ILT platform and
//    LithoBench read so.
//  - Byte24: the values start at byte 24 (the last value takes the 4 trailing bytes). Read so,
//    every kernel of the contest's two sets is exactly even or odd, φ(−f) = ±φ(f), as the
//    kernels of a symmetric source and pupil are; read from byte 20 none is. Byte24 is thus the
//    physically plausible reading, Byte20 the one the field's numbers rest on.
#pragma once

#include <string>
#include <vector>

#include "physical/hopkins/kernel_set.hpp"
#include "physical/socs/kernel_files.hpp"

namespace aerial::socs {

enum class IccadReading { Byte20, Byte24 };

const char* iccadReadingName(IccadReading reading);  // "byte20", "byte24"
// The reading of that name; throws std::invalid_argument ("\"x\" is not byte20 or byte24").
IccadReading iccadReadingNamed(const std::string& name);

inline constexpr int kIccadSize = 35;        // samples per axis
inline constexpr double kIccadPeriod = 2048;  // nm
inline constexpr std::size_t kIccadFileBytes = 9824;

// The kernels from the bytes of fh0.bin … (in order) and of scales.txt. Throws
// std::invalid_argument naming the file ("fh3.bin: 9000 bytes, expected 9824") and the fault.
hopkins::KernelSet parseIccadKernels(const std::vector<std::string>& bins,
                                     const std::string& scalesText, IccadReading reading);

// How far each kernel is from exact parity: max |φ(−f) ∓ φ(f)| / max |φ| with the better sign,
// per kernel (0 for an exactly even or odd kernel).
std::vector<double> parityDefects(const hopkins::KernelSet& kernels);

// fh0.bin … and scales.txt for kernels on the contest's grid (orders |m|, |n| ≤ 17 of a 2048 nm
// period), laid out for the Byte20 reading so that the field's own readers image with them
// (the trailing 4 bytes are zero). Throws std::invalid_argument when the period is not
// 2048 nm or an order lies beyond 17; missing orders are written as zeros.
std::vector<NamedFile> iccadKernelFiles(const hopkins::KernelSet& kernels);

}  // namespace aerial::socs
