/*
 * Reads a kernel directory into the contest's three corners, loads masks and targets as pixel
 * arrays, and scores a mask against a target by printing it at each corner. contestProcess calls
 * readKernelDirectory for one or two folders and hands the sets to the corners through shared
 * pointers; scoreMask compares those pointers to image each distinct set once. The order nominal,
 * max, min is part of the contract, because the scores pick the prints by index. Format errors
 * from the decoders are rethrown as std::invalid_argument with the path in front, so a message can
 * be shown as it is.
 */
#include "study/image_io/contest_process.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "io/files/file_io.hpp"
#include "io/json/json.hpp"
#include "io/npy/npy.hpp"
#include "io/png/png_grey.hpp"
#include "physical/hopkins/kernel_image.hpp"
#include "physical/hopkins/pixel_spectrum.hpp"
#include "physical/layout/flatten.hpp"
#include "physical/layout/glp_reader.hpp"
#include "physical/layout/raster.hpp"
#include "physical/socs/kernel_files.hpp"
#include "study/image_io/layout_input.hpp"

namespace aerial::tools {

namespace {

namespace fs = std::filesystem;

// Present as any kind of entry: what is there is then read through the guarded open, which
// names a FIFO, a device or a link to one instead of passing it over in silence.
bool isFile(const fs::path& p) {
    // Both tests are needed: a failed query (no permission, say) gives the type none, which
    // differs from not_found, and it is the error code that turns it into false. The status is
    // that of the link itself, so a link whose target is gone still counts as present.
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::string lowerExtension(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // signed, so each byte goes through unsigned char. "MASK.GDS" gives ".gds".
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

// Decodes a square grey picture of exactly size × size pixels; nothing is scaled or cropped to
// fit. The decoder's error does not know the file, so the path is put in front here.
std::vector<double> decodePng(const std::string& bytes, const std::string& path, int size) {
    png::GreyImage image;
    try {
        image = png::decodeGrey(bytes);
    } catch (const png::FormatError& e) {
        throw std::invalid_argument(path + ": " + e.what());
    }
    if (image.width != size || image.height != size) {
        throw std::invalid_argument(path + ": " + std::to_string(image.width) + " x " +
                                    std::to_string(image.height) + " pixels, expected " +
                                    std::to_string(size) + " x " + std::to_string(size));
    }
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // pixel array would be copied.
    return std::move(image.values);
}

}  // namespace

// Tries the layouts in a fixed order and takes the first whose key files are present: a folder
// holding both fh0.bin with scales.txt and kernels.json is read as "iccad". `reading` matters for
// that format alone; the other two ignore it.
LoadedKernels readKernelDirectory(const std::string& directory, socs::IccadReading reading) {
    const fs::path dir(directory);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        throw FileError(directory + ": not a directory of kernels");
    }
    LoadedKernels out;
    out.path = directory;
    try {
        if (isFile(dir / "fh0.bin") && isFile(dir / "scales.txt")) {
            out.format = "iccad";
            std::vector<std::string> bins;
            // The numbering must be unbroken from 0: the first missing number ends the list, so
            // fh0, fh1 and fh3 give two kernels and fh3 is not read.
            for (std::size_t k = 0; isFile(dir / ("fh" + std::to_string(k) + ".bin")); ++k) {
                bins.push_back(readWholeFile((dir / ("fh" + std::to_string(k) + ".bin")).string(),
                                             1 << 20));
            }
            out.kernels =
                socs::parseIccadKernels(bins, readWholeFile((dir / "scales.txt").string(), 1 << 20),
                                        reading);
        } else if (isFile(dir / "kernels.json")) {
            out.format = "aerial";
            const std::string jsonPath = (dir / "kernels.json").string();
            out.kernels = socs::readKernelFiles(
                readWholeFile(jsonPath), readWholeFile((dir / "weights.npy").string()),
                readWholeFile((dir / "kernels_frequency.npy").string()), jsonPath);
        } else if (isFile(dir / "kernels.npy") && isFile(dir / "weights.npy")) {
            out.format = "npy";
            const std::string stack = readWholeFile((dir / "kernels.npy").string());
            // Decoded here for its shape alone; the undecoded bytes go on to readKernelFiles
            // below.
            npy::Array head;
            try {
                head = npy::decode(stack);
            } catch (const npy::FormatError& e) {
                throw std::invalid_argument(std::string("kernels.npy: ") + e.what());
            }
            // The rank must be known before shape[1] and shape[2] are used for the zero order.
            if (head.shape.size() != 3) {
                throw std::invalid_argument("kernels.npy: not a (K, F, F) array");
            }
            // The stack's own layout stated as the reader of aerial's files takes it.
            json::Json layout;
            layout["period"] = {socs::kIccadPeriod, socs::kIccadPeriod};
            layout["frequency"] = {{"zero_order_index", {head.shape[1] / 2, head.shape[2] / 2}}};
            // K zeros give the layout its number of kernels; the actual weights travel separately,
            // as the bytes of weights.npy. The zero order above is F div 2, so F = 35 puts it at
            // index 17.
            layout["weights"] = {{"values", std::vector<double>(head.shape[0], 0.0)}};
            const std::string layoutText = json::text(layout);
            try {
                out.kernels = socs::readKernelFiles(
                    layoutText, readWholeFile((dir / "weights.npy").string()), stack);
            } catch (const std::invalid_argument& e) {
                std::string m = e.what();
                // The reader names the stack as aerial's own format does, but the user's file is
                // kernels.npy. A message that starts with the other name has those 21 characters
                // replaced, and the rest of its text is kept.
                if (m.rfind("kernels_frequency.npy", 0) == 0) {
                    m = "kernels.npy" + m.substr(21);
                }
                throw std::invalid_argument(m);
            }
        } else {
            throw FileError(directory +
                            ": holds no kernels (fh0.bin + scales.txt, kernels.json + weights.npy "
                            "+ kernels_frequency.npy, or kernels.npy + weights.npy)");
        }
    } catch (const npy::FormatError& e) {
        throw std::invalid_argument(directory + ": " + e.what());
    } catch (const std::invalid_argument& e) {
        // The messages thrown above begin with the file's name, so a slash joins them into a path,
        // as in "dir/kernels.npy: not a (K, F, F) array". The npy errors caught before this carry
        // no file name and take a colon instead.
        throw std::invalid_argument(directory + "/" + e.what());
    }
    return out;
}

ContestProcess contestProcess(const std::string& directory, socs::IccadReading reading) {
    ContestProcess p;
    const fs::path dir(directory);
    std::error_code ec;
    // Both subfolders must exist. With only one of them, the folder itself is read as a single
    // kernel set.
    if (fs::is_directory(dir / "focus", ec) && fs::is_directory(dir / "defocus", ec)) {
        LoadedKernels focus = readKernelDirectory((dir / "focus").string(), reading);
        LoadedKernels defocus = readKernelDirectory((dir / "defocus").string(), reading);
        // One shared object per folder, not one per corner: scoreMask recognises corners with the
        // same kernels by their pointer, so separate copies would give the same scores but cost an
        // image each. Only `kernels` is moved out, so path and format are still there for
        // `sources`.
        auto f = std::make_shared<const hopkins::KernelSet>(std::move(focus.kernels));
        auto d = std::make_shared<const hopkins::KernelSet>(std::move(defocus.kernels));
        p.corners = {{"nominal", f, 1.00}, {"max", f, 1.02}, {"min", d, 0.98}};
        p.sources = {focus.path + " (" + focus.format + ")", defocus.path + " (" + defocus.format + ")"};
    } else {
        LoadedKernels one = readKernelDirectory(directory, reading);
        auto k = std::make_shared<const hopkins::KernelSet>(std::move(one.kernels));
        p.corners = {{"nominal", k, 1.00}, {"max", k, 1.02}, {"min", k, 0.98}};
        p.sources = {one.path + " (" + one.format + ")"};
    }
    for (const ProcessCorner& c : p.corners) {
        const hopkins::OrderSet& o = c.kernels->orders;
        // The tolerance is relative, about 2e-6 nm at 2048, enough for a period that was computed
        // rather than stated. Another period would put the orders at frequencies that do not match
        // the 1 nm pixel grid.
        if (std::abs(o.periodX - p.size) > 1e-9 * p.size ||
            std::abs(o.periodY - p.size) > 1e-9 * p.size) {
            throw std::invalid_argument(directory + ": the " + c.name +
                                        " kernels are for a period of " +
                                        std::to_string(o.periodX) + " x " +
                                        std::to_string(o.periodY) +
                                        " nm; scoring needs the contest's 2048 nm");
        }
    }
    return p;
}

// The extension alone, in any case, picks the reader; the content is not probed.
std::vector<double> readContestPicture(const std::string& path, int size) {
    const std::string ext = lowerExtension(path);
    const auto cells = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
    if (ext == ".npy") {
        npy::Array a;
        try {
            // The 1 is widened before the shift because 2^31 does not fit a 32-bit int. A 2048 ×
            // 2048 float64 array needs about 2^25 bytes.
            a = npy::decode(readWholeFile(path, std::size_t{1} << 31));
        } catch (const npy::FormatError& e) {
            throw std::invalid_argument(path + ": " + e.what());
        }
        if (a.dtype != npy::DType::Float64 || a.shape.size() != 2 ||
            a.shape[0] != static_cast<std::size_t>(size) ||
            a.shape[1] != static_cast<std::size_t>(size)) {
            throw std::invalid_argument(path + ": expected a float64 array of shape (" +
                                        std::to_string(size) + ", " + std::to_string(size) + ")");
        }
        // A NaN compares false with 0.5, so scoreMask would silently turn such a mask pixel into
        // 0; it is refused here instead.
        for (double v : a.values) {
            if (!std::isfinite(v)) {
                throw std::invalid_argument(path + ": holds a value that is not finite");
            }
        }
        return a.values;
    }
    if (ext == ".png") {
        return decodePng(readWholeFile(path, std::size_t{1} << 28), path, size);
    }
    if (ext == ".glp" || ext == ".gds" || ext == ".gdsii" || ext == ".gds2" || ext == ".oas") {
        std::vector<layout::Polygon> polygons;
        try {
            const layout::GdsLibrary library = readLayoutInput(path);
            const std::string cell = layout::resolveCell(library, "");
            for (layout::FlatPolygon& p : layout::flattenCell(library, cell)) {
                polygons.push_back(std::move(p.outline));
            }
        } catch (const layout::GdsError& e) {
            throw std::invalid_argument(path + ": " + e.what());
        }
        // The rasteriser reports through std::invalid_argument, not GdsError, so it has its own
        // try block to get the path into the message.
        try {
            return layout::contestRaster(polygons, size).pixels;
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(path + ": " + e.what());
        }
    }
    (void)cells;
    throw std::invalid_argument(path +
                                ": not a picture aerial reads (.glp, .gds, .npy or .png)");
}

// Binarises the mask, transforms it once per distinct set of orders, images it once per kernel
// set, then thresholds per corner and counts. The process must have at least three corners in the
// order nominal, max, min, since prints 0, 1 and 2 are read by index.
ContestScores scoreMask(const std::vector<double>& mask, const std::vector<double>& target,
                        const ContestProcess& process, int threads, ContestImages* images) {
    const int n = process.size;
    const auto cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    if (mask.size() != cells || target.size() != cells) {
        throw std::invalid_argument("the mask and the target must be " + std::to_string(n) +
                                    " x " + std::to_string(n) + " pixels");
    }
    std::vector<double> binary(cells);
    for (std::size_t i = 0; i < cells; ++i) {
        binary[i] = mask[i] >= 0.5 ? 1.0 : 0.0;
    }
    // One image per kernel set, in one buffer (a fresh 32 MB array costs more in page faults
    // than the image itself); the corners of one set differ by the dose only. The spectrum is
    // shared by sets over the same orders.
    const ImageGrid grid{n, n, 0.0, 0.0, {1.0, 1.0}};
    std::vector<std::vector<unsigned char>> prints(process.corners.size());
    std::vector<double>& image = binary;  // the binary mask is not needed once transformed
    const hopkins::OrderSet* spectrumOrders = nullptr;
    std::vector<hopkins::Complex> spectrum;
    std::vector<bool> done(process.corners.size(), false);
    // Every spectrum first, while the mask is there.
    std::map<const hopkins::KernelSet*, std::vector<hopkins::Complex>> spectrumOf;
    // This loop has to finish before any imaging: `image` is the same memory as `binary`, so the
    // first image overwrites the mask.
    for (const ProcessCorner& c : process.corners) {
        if (spectrumOf.count(c.kernels.get()) != 0) {
            continue;
        }
        // Compared with the most recently transformed orders only. That covers focus and defocus
        // sets over the same orders, which then need a single transform.
        if (spectrumOrders == nullptr ||
            !(spectrumOrders->orders == c.kernels->orders.orders &&
              spectrumOrders->maxM == c.kernels->orders.maxM &&
              spectrumOrders->maxN == c.kernels->orders.maxN)) {
            spectrum = hopkins::pixelSpectrum(binary.data(), n, n, c.kernels->orders, threads);
            spectrumOrders = &c.kernels->orders;
        }
        // Stored as a copy, because `spectrum` may serve the next kernel set too.
        spectrumOf.emplace(c.kernels.get(), spectrum);
    }
    if (images != nullptr) {
        images->intensity.assign(process.corners.size(), {});
    }
    // With focus and defocus sets, i = 0 images focus and fills prints 0 and 1, i = 1 is skipped
    // as done, and i = 2 images defocus for print 2.
    for (std::size_t i = 0; i < process.corners.size(); ++i) {
        if (done[i]) {
            continue;
        }
        const hopkins::KernelSet* set = process.corners[i].kernels.get();
        hopkins::KernelImager imager(*set, grid, threads);
        imager.image(spectrumOf.at(set).data(), image.data());
        for (std::size_t j = i; j < process.corners.size(); ++j) {
            if (process.corners[j].kernels.get() == set) {
                const double dose = process.corners[j].dose;
                // The dose scales the mask's amplitude and intensity goes with its square: 1.02
                // multiplies the intensity by 1.0404, 0.98 by 0.9604.
                prints[j] = resist::sigmoidPrint(image, dose * dose, process.resist);
                done[j] = true;
                if (images != nullptr) {
                    // Has to be a copy, as the next kernel set writes into the same buffer; the
                    // dose is not applied to it.
                    images->intensity[j] = image;
                }
            }
        }
    }
    const std::vector<unsigned char> goal = resist::binarize(target);
    ContestScores s;
    // For 0/1 pictures the number of differing pixels equals the sum of squared differences.
    s.l2 = resist::differingPixels(prints[0], goal);
    s.pvb = resist::differingPixels(prints[1], prints[2]);
    const std::vector<resist::EpeCheckpoint> checks =
        resist::epeCheckpoints(goal, prints[0], n, process.epe);
    s.checkpoints = checks.size();
    for (const resist::EpeCheckpoint& e : checks) {
        s.epe += e.violates ? 1 : 0;
    }
    if (images != nullptr) {
        // Moved out last, since the counts and the checkpoints above still read the prints.
        images->prints = std::move(prints);
    }
    return s;
}

}  // namespace aerial::tools
