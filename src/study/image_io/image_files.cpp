#include "study/image_io/image_files.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "engine/output/fixed_format.hpp"
#include "engine/output/result_table.hpp"
#include "physical/imaging/image.hpp"
#include "physical/imaging/scene_file.hpp"
#include "physical/imaging/source.hpp"

namespace aerial::tools {

namespace {

std::string fixed6(double v) {
    char buffer[kFixedTextCapacity];
    return std::string(buffer, formatFixed6(v, buffer));
}

std::string jsonNumber(double v) {
    if (!std::isfinite(v)) {
        return "null";
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char u[8];
                    (void)std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(c));
                    out += u;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

}  // namespace

std::string npyBytes(const std::vector<double>& values, int rows, int columns) {
    return npyBytes(values, 0, rows, columns);
}

std::string npyBytes(const std::vector<double>& values, int planes, int rows, int columns) {
    std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (" +
                         (planes > 0 ? std::to_string(planes) + ", " : std::string()) +
                         std::to_string(rows) + ", " + std::to_string(columns) + "), }";
    // Magic (6) + version (2) + length (2) + header + padding + '\n', a multiple of 64.
    const std::size_t unpadded = 10 + header.size() + 1;
    header.append((64 - unpadded % 64) % 64, ' ');
    header += '\n';
    std::string out("\x93NUMPY\x01\x00", 8);
    out += static_cast<char>(header.size() & 0xff);
    out += static_cast<char>((header.size() >> 8) & 0xff);
    out += header;
    const std::size_t offset = out.size();
    out.resize(offset + values.size() * sizeof(double));
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &values[i], sizeof bits);
        for (int b = 0; b < 8; ++b) {
            out[offset + i * 8 + static_cast<std::size_t>(b)] =
                static_cast<char>((bits >> (8 * b)) & 0xff);
        }
    }
    return out;
}

std::string intensityTableProblem(const ImageGrid& grid) {
    if (grid.nx != grid.ny) {
        return "the image is not square (" + std::to_string(grid.nx) + " x " +
               std::to_string(grid.ny) + ")";
    }
    if (std::abs(grid.pixel[0] - grid.pixel[1]) > 1e-9 * grid.pixel[0] ||
        std::abs(grid.x0 - grid.y0) > 1e-9 * std::abs(grid.pixel[0])) {
        return "the pixel or the origin differs between x and y";
    }
    return "";
}

std::string intensityTableText(const imaging::AerialImage& image) {
    const ImageGrid& g = image.grid;
    std::string out;
    const std::string_view title = kIntensityTable.title;  // title, LF, TAB
    const std::size_t lf = title.find('\n');
    out.append(title.substr(0, lf));
    out += "\r\n";
    out.append(title.substr(lf + 1));
    std::vector<std::string> axis;
    for (int k = 0; k < g.nx; ++k) {
        axis.push_back(fixed6(g.x0 + g.pixel[0] * k));
        out += axis.back();
        out += '\t';
    }
    out += "\r\n";
    for (int k = 0; k < g.ny; ++k) {
        out += axis[static_cast<std::size_t>(k)];
        out += '\t';
        for (int j = 0; j < g.nx; ++j) {
            out += fixed6(image.at(j, k));
            out += '\t';
        }
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

std::string imageJson(const imaging::Scene& scene, const imaging::AerialImage& image,
                      const ImageRunInfo& info) {
    using namespace imaging;
    const ImageGrid& g = image.grid;
    const Optics& o = scene.optics;
    const SourceSettings& s = scene.source;
    std::ostringstream j;
    j << "{\n";
    j << "  \"scene\": " << jsonString(info.scene) << ",\n";
    j << "  \"x0\": " << jsonNumber(g.x0) << ",\n";
    j << "  \"y0\": " << jsonNumber(g.y0) << ",\n";
    j << "  \"pixel\": " << jsonNumber(g.pixel[0]) << ",\n";
    j << "  \"pixel_y\": " << jsonNumber(g.pixel[1]) << ",\n";
    j << "  \"nx\": " << g.nx << ",\n  \"ny\": " << g.ny << ",\n";
    j << "  \"evaluation\": \"" << (g.periodicX && g.periodicY ? "fft" : "direct Fourier series")
      << "\",\n";
    j << "  \"optics\": {\"wavelength\": " << jsonNumber(o.wavelength)
      << ", \"na\": " << jsonNumber(o.na)
      << ", \"immersion_index\": " << jsonNumber(o.immersionIndex)
      << ", \"defocus\": " << jsonNumber(o.defocus)
      << ", \"reduction\": " << jsonNumber(o.reduction) << ", \"polarization\": \""
      << polarizationName(o.polarization) << "\", \"zernike\": {";
    bool first = true;
    for (int k = 1; k <= kZernikeTerms; ++k) {
        const double c = o.zernike[static_cast<std::size_t>(k - 1)];
        if (c != 0.0) {
            j << (first ? "" : ", ") << "\"Z" << k << "\": " << jsonNumber(c);
            first = false;
        }
    }
    j << "}, \"axis_polynomial\": {\"x\": [";
    for (int k = 0; k < kAxisPolynomialTerms; ++k) {
        j << (k ? ", " : "") << jsonNumber(o.axisX[static_cast<std::size_t>(k)]);
    }
    j << "], \"y\": [";
    for (int k = 0; k < kAxisPolynomialTerms; ++k) {
        j << (k ? ", " : "") << jsonNumber(o.axisY[static_cast<std::size_t>(k)]);
    }
    j << "]}},\n";
    j << "  \"source\": {\"shape\": \"" << sourceShapeName(s.shape) << "\"";
    switch (s.shape) {
        case SourceShape::Conventional:
            j << ", \"sigma\": " << jsonNumber(s.sigma);
            break;
        case SourceShape::Annular:
            j << ", \"sigma_in\": " << jsonNumber(s.sigmaIn)
              << ", \"sigma_out\": " << jsonNumber(s.sigmaOut);
            break;
        case SourceShape::Pixels:
            j << ", \"map\": [" << s.map.rows << ", " << s.map.columns << "]";
            break;
        default:
            j << ", \"sigma_in\": " << jsonNumber(s.sigmaIn)
              << ", \"sigma_out\": " << jsonNumber(s.sigmaOut)
              << ", \"opening_angle\": " << jsonNumber(s.openingAngle)
              << ", \"rotation\": " << jsonNumber(s.rotation);
            break;
    }
    j << ", \"sampling\": " << (s.sampling > 0 ? s.sampling : kDefaultSourceSampling)
      << ", \"points\": " << image.sourcePointCount << "},\n";
    j << "  \"source_points\": " << image.sourcePointCount << ",\n";
    j << "  \"mask\": {\"period\": [" << jsonNumber(scene.mask.period.x) << ", "
      << jsonNumber(scene.mask.period.y) << "], \"background\": ["
      << jsonNumber(scene.mask.background.real()) << ", "
      << jsonNumber(scene.mask.background.imag())
      << "], \"features\": " << scene.mask.features.size() << ", \"orders\": " << image.orderCount
      << "},\n";
    j << "  \"clear_field\": " << jsonNumber(image.clearField) << ",\n";
    if (scene.stack) {
        // Where in the resist the image is: intensity.npy has a leading depth axis when the
        // slices are kept, else it is the image at the one depth or the slices' mean.
        const ResistStack& st = *scene.stack;
        j << "  \"stack\": {\"layers\": [";
        for (std::size_t k = 0; k < st.films.layers.size(); ++k) {
            const stack::Layer& l = st.films.layers[k];
            j << (k ? ", " : "") << "{\"name\": " << jsonString(l.name)
              << ", \"thickness\": " << jsonNumber(l.thickness)
              << ", \"n\": " << jsonNumber(l.index.real())
              << ", \"k\": " << jsonNumber(l.index.imag()) << "}";
        }
        j << "], \"substrate\": {\"n\": " << jsonNumber(st.films.substrate.real())
          << ", \"k\": " << jsonNumber(st.films.substrate.imag()) << "}, \"image\": \""
          << (st.depth           ? "depth"
              : st.keepsSlices() ? "slices"
                                 : "average")
          << "\", \"depths\": [";
        for (std::size_t k = 0; k < image.depths.size(); ++k) {
            j << (k ? ", " : "") << jsonNumber(image.depths[k]);
        }
        j << "]},\n";
    }
    j << "  \"threads\": " << info.threads << ",\n";
    j << "  \"method\": \"" << info.method << "\",\n";
    j << "  \"timings\": {\"spectrum_s\": " << jsonNumber(image.spectrumSeconds)
      << ", \"imaging_s\": " << jsonNumber(image.imagingSeconds)
      << ", \"total_s\": " << jsonNumber(info.totalSeconds) << "},\n";
    j << "  \"warnings\": [";
    for (std::size_t k = 0; k < info.warnings.size(); ++k) {
        j << (k ? ", " : "") << jsonString(info.warnings[k]);
    }
    j << "]\n}\n";
    return j.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    replaceFile(path, bytes);
}

std::optional<WrittenImageGrid> readWrittenImageGrid(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    try {
        const nlohmann::json j = nlohmann::json::parse(in);
        WrittenImageGrid g;
        g.nx = j.at("nx").get<int>();
        g.ny = j.at("ny").get<int>();
        g.x0 = j.at("x0").get<double>();
        g.y0 = j.at("y0").get<double>();
        g.pixelX = j.at("pixel").get<double>();
        g.pixelY = j.value("pixel_y", g.pixelX);
        g.periodic = j.value("evaluation", std::string()) == "fft";
        const double na = j.at("optics").at("na").get<double>();
        const double wavelength = j.at("optics").at("wavelength").get<double>();
        g.bandLimit = 2.0 * na / wavelength;
        if (g.nx < 1 || g.ny < 1 || !(g.pixelX > 0.0) || !(g.pixelY > 0.0) ||
            !std::isfinite(g.bandLimit) || !(g.bandLimit > 0.0)) {
            return std::nullopt;
        }
        return g;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace aerial::tools
