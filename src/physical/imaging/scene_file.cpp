/*
 * Turns the TOML text of a scene into a checked Scene, and a Scene back into TOML. Text is parsed
 * to a toml::table, dotted-key overrides are set on that table, and buildScene then walks it
 * section by section through a Reader, which turns a bad value into a SceneError naming its key.
 * The sections are read in order of need: the source takes the polarization from the optics, the
 * features take the period from the mask. SceneSource keeps one parsed document for many scenes
 * and shares layout reads between them under a mutex. The write side must produce the keys the
 * read side accepts.
 */
#include "physical/imaging/scene_file.hpp"
#include "physical/imaging/scene_document.hpp"
#include "physical/imaging/source.hpp"

#include <toml++/toml.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <variant>

#include "io/files/file_io.hpp"
#include "physical/imaging/image.hpp"
#include "io/npy/npy.hpp"
#include "io/png/png_grey.hpp"
#include "physical/imaging/layout_feature.hpp"
#include "physical/imaging/pixel_mask.hpp"
#include "physical/imaging/mask.hpp"
#include "physical/imaging/mask_union.hpp"
#include "physical/layout/gds_mask.hpp"
#include "physical/layout/gds_reader.hpp"

namespace aerial::imaging {

namespace {

// A scene is a page of text; a pixel source a few thousand numbers. Anything far larger is not one.
constexpr std::size_t kMaxSceneBytes = std::size_t{16} << 20;
constexpr std::size_t kMaxSourceMapBytes = std::size_t{64} << 20;

}  // namespace

namespace {

// The fold appends the parts from left to right with +=, so each part must be text. An int passed
// here would be appended as a single character, which is why the callers wrap numbers in
// std::to_string.
template <class... Parts>
std::string cat(const Parts&... parts) {
    std::string s;
    ((s += parts), ...);
    return s;
}

// The article is part of the name so that the messages read as sentences: "expected a table, found
// an array". TOML's date, time and date-time nodes share the default branch.
const char* typeName(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table:
            return "a table";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a number";
        case toml::node_type::boolean:
            return "a boolean";
        default:
            return "a date or time";
    }
}

}  // namespace

// The layouts a scene source has read, by everything that shapes their pieces.
struct LayoutMemo {
    // The outcome of one read, good or bad. A non-empty error marks a failure, and it is kept like
    // a success, so a layout that cannot be read is tried once and then reported again to each
    // scene that names it.
    struct Entry {
        layout::LayoutWindowPieces pieces;
        std::string error;  // the reader's message when the layout could not be read
    };
    // Guards both entries and reads. readGdsMask holds it through a whole layout read, and
    // layoutReads takes it to see a settled count.
    std::mutex mutex;
    // Keyed by path, cell, layer, datatype, window and bias as one string. The entries are shared
    // and const, so a scene can go on using its entry after the lock is released while another
    // scene adds its own.
    std::map<std::string, std::shared_ptr<const Entry>> entries;
    // Counts the reads made, failed ones included, and not the times an entry was found already
    // there.
    std::size_t reads = 0;
};

namespace {

// Typed access to the document's tables. A missing key comes back as nullopt or nullptr, which
// leaves the default to the caller; a key of the wrong type ends in fail and does not return.
// `prefix` is the dotted path of the table with its final dot ("optics."), or empty at the root,
// and is used for messages only. The memo is borrowed and may be null, and it has to outlive the
// Reader.
class Reader {
  public:
    Reader(std::string name, std::set<std::string> overridden, LayoutMemo* memo = nullptr)
        : name_(std::move(name)), overridden_(std::move(overridden)), memo_(memo) {}

    LayoutMemo* memo() const { return memo_; }

    // "NAME:LINE: key: what"; a value given by --set has no line: "NAME: --set key: what".
    [[noreturn]] void fail(const toml::node* node, const std::string& key,
                           const std::string& what) const {
        // The whole dotted key is looked up among the overridden ones, so callers must pass prefix
        // + key in the spelling a user would type, such as "optics.na".
        std::string where = name_;
        if (overridden_.count(key) != 0) {
            throw SceneError(where + ": --set " + key + ": " + what);
        }
        if (node != nullptr) {
            const toml::source_region& src = node->source();
            if (src.begin.line > 0) {
                where += ":" + std::to_string(src.begin.line);
            }
        }
        throw SceneError(where + ": " + key + ": " + what);
    }

    // Refuses the first key outside `allowed`. Without this a misspelt key would pass unseen and
    // its default would be used in its place. The set is ordered, so the message lists the known
    // keys alphabetically. A key added to one of the section readers must be added to its list
    // here too.
    void onlyKeys(const toml::table& table, const std::string& prefix,
                  const std::set<std::string>& allowed) const {
        for (const auto& [key, node] : table) {
            const std::string k(key.str());
            if (allowed.count(k) == 0) {
                std::string list;
                for (const auto& a : allowed) {
                    if (!list.empty()) {
                        list += ", ";
                    }
                    list += a;
                }
                fail(&node, prefix + k, "unknown key (known here: " + list + ")");
            }
        }
    }

    // The pointer returned points into the document and is valid as long as that table is. Null
    // means the key is absent, not that it has the wrong type.
    const toml::table* table(const toml::table& parent, const std::string& key,
                             const std::string& prefix) const {
        const toml::node* node = parent.get(key);
        if (node == nullptr) {
            return nullptr;
        }
        if (!node->is_table()) {
            fail(node, prefix + key, std::string("expected a table, found ") + typeName(*node));
        }
        return node->as_table();
    }

    // An integer is taken as a number, so `na = 1` works as well as `na = 1.0`. TOML allows inf
    // and nan as floats; they are refused here, which keeps them out of the range checks of the
    // section readers. The node passed is the one blamed, so an array's bad entry is reported at
    // its own line.
    double numberOf(const toml::node& node, const std::string& key) const {
        if (const auto* i = node.as_integer()) {
            return static_cast<double>(i->get());
        }
        if (const auto* f = node.as_floating_point()) {
            if (!std::isfinite(f->get())) {
                fail(&node, key, "expected a finite number");
            }
            return f->get();
        }
        fail(&node, key, std::string("expected a number, found ") + typeName(node));
    }

    std::optional<double> number(const toml::table& t, const std::string& key,
                                 const std::string& prefix) const {
        const toml::node* node = t.get(key);
        if (node == nullptr) {
            return std::nullopt;
        }
        return numberOf(*node, prefix + key);
    }

    std::optional<std::string> string(const toml::table& t, const std::string& key,
                                      const std::string& prefix) const {
        const toml::node* node = t.get(key);
        if (node == nullptr) {
            return std::nullopt;
        }
        if (const auto* s = node->as_string()) {
            return s->get();
        }
        fail(node, prefix + key, std::string("expected a string, found ") + typeName(*node));
    }

    // Stricter than number: 5.0 is refused. The value stays a long long so that callers can check
    // its range before they narrow it to int; narrowing first could bring a huge value back into
    // range.
    std::optional<long long> integer(const toml::table& t, const std::string& key,
                                     const std::string& prefix) const {
        const toml::node* node = t.get(key);
        if (node == nullptr) {
            return std::nullopt;
        }
        if (const auto* i = node->as_integer()) {
            return i->get();
        }
        fail(node, prefix + key, std::string("expected an integer, found ") + typeName(*node));
    }

    // A list of numbers, with `count` entries when count > 0.
    std::optional<std::vector<double>> numbers(const toml::table& t, const std::string& key,
                                               const std::string& prefix, std::size_t count) const {
        const toml::node* node = t.get(key);
        if (node == nullptr) {
            return std::nullopt;
        }
        const toml::array* a = node->as_array();
        if (a == nullptr) {
            fail(node, prefix + key,
                 std::string("expected an array of numbers, found ") + typeName(*node));
        }
        if (count > 0 && a->size() != count) {
            fail(node, prefix + key,
                 "expected " + std::to_string(count) + " numbers, found " +
                     std::to_string(a->size()));
        }
        std::vector<double> v;
        for (const toml::node& e : *a) {
            v.push_back(numberOf(e, prefix + key));
        }
        return v;
    }

    // A transmittance: a real number or [re, im].
    std::optional<Complex> complex(const toml::table& t, const std::string& key,
                                   const std::string& prefix) const {
        const toml::node* node = t.get(key);
        if (node == nullptr) {
            return std::nullopt;
        }
        // numbers either returns exactly two values here or throws, and the key is known to exist,
        // so the result can be dereferenced without a test.
        if (node->is_array()) {
            const auto v = numbers(t, key, prefix, 2);
            return Complex((*v)[0], (*v)[1]);
        }
        if (node->is_number()) {
            return Complex(numberOf(*node, prefix + key), 0.0);
        }
        fail(node, prefix + key,
             std::string("expected a number or [re, im], found ") + typeName(*node));
    }

    // Finds the node to blame in a message. It is null when the value under test is a default
    // rather than one from the document, and fail accepts that.
    const toml::node* node(const toml::table& t, const std::string& key) const {
        return t.get(key);
    }

    const std::string& name() const { return name_; }

  private:
    std::string name_;
    std::set<std::string> overridden_;
    LayoutMemo* memo_;
};

// Takes the value after its default has been filled in, so a default is checked by the same rule.
// The negated comparison also refuses a NaN, which `value <= 0.0` would let through.
void requirePositive(const Reader& r, const toml::table& t, const std::string& key,
                     const std::string& prefix, double value) {
    if (!(value > 0.0)) {
        r.fail(r.node(t, key), prefix + key, "must be positive, found " + std::to_string(value));
    }
}

// The match is exact: "te" is known, "TE" is not. No return is needed after the loop because fail
// does not return. polarizationName holds the same names for writing and must agree with this
// table.
Polarization parsePolarization(const Reader& r, const toml::table& t, const std::string& text) {
    static const std::pair<const char*, Polarization> names[] = {
        {"scalar", Polarization::Scalar}, {"x", Polarization::X},
        {"y", Polarization::Y},           {"te", Polarization::TE},
        {"tm", Polarization::TM},         {"unpolarized", Polarization::Unpolarized}};
    for (const auto& [n, p] : names) {
        if (text == n) {
            return p;
        }
    }
    r.fail(r.node(t, "polarization"), "optics.polarization",
           "'" + text + "' is not one of scalar, x, y, te, tm, unpolarized");
}

// Values that are valid but that no real system has: a wavelength in the wrong unit, a source
// reaching past the pupil. Warned, not refused (a dark-field source is meant at times).
void plausibilityWarnings(const Scene& scene, std::vector<std::string>& warnings) {
    // to_chars gives the shortest text that reads back as the same double, so 0.193 is shown as
    // 0.193 and not as to_string's 0.193000.
    const auto num = [](double v) {
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
        return std::string(buffer, result.ptr);
    };
    const double lambda = scene.optics.wavelength;
    // Optical lithography runs from 13.5 nm (EUV) to 436 nm (g-line).
    if (lambda < 10.0 || lambda > 1000.0) {
        std::string text = "optics: wavelength " + num(lambda) +
                           " nm is outside 10 .. 1000 nm, where optical lithography works "
                           "(13.5 nm EUV to 436 nm g-line); lengths are in nm";
        // A wavelength that would be in range after a factor of 1000 was probably given in
        // micrometres. For 0.193 the product is 193 and the hint says to write that; for 5 it is
        // 5000, out of range, and the warning comes without a hint.
        if (lambda * 1000.0 >= 10.0 && lambda * 1000.0 <= 1000.0) {
            text += ": for " + num(lambda) + " um write " + num(lambda * 1000.0);
        }
        warnings.push_back(text);
    }
    const SourceSettings& s = scene.source;
    double outer = 0.0;
    double inner = 0.0;
    const char* key = "sigma_out";
    switch (s.shape) {
        case SourceShape::Conventional:
            outer = s.sigma;
            key = "sigma";
            break;
        case SourceShape::Pixels:
            // A pixel map has no outer radius to test against the pupil.
            return;
        default:
            outer = s.sigmaOut;
            inner = s.sigmaIn;
            break;
    }
    // Ring areas go with the squares of the radii, and the sector angle cancels out of the ratio.
    // With sigma_in 0.8 and sigma_out 1.2 the share is (1.44 - 1) / (1.44 - 0.64) = 55 %. With
    // sigma_in 1.1 the inner edge is already outside, max picks 1.1 for both terms and the share
    // is 100 %. readSource has made sure that outer is above inner, so the divisor is not zero.
    if (outer > 1.0) {
        // The share of the source's area beyond sigma 1 (rings and their sectors alike).
        const double beyond =
            (outer * outer - std::max(1.0, inner) * std::max(1.0, inner)) /
            (outer * outer - inner * inner);
        char share[32];
        (void)std::snprintf(share, sizeof share, "%.0f %%", 100.0 * beyond);
        warnings.push_back("source: " + std::string(key) + " " + num(outer) +
                           " is above 1: " + share +
                           " of the source lies outside the pupil and lights only what the mask "
                           "diffracts into it (a dark-field source); take " + key +
                           " <= 1 unless that is meant");
    }
}

// `o` comes in holding the defaults, and an absent key leaves its field alone. Each value is
// checked just after it is read, so the comparison of na with the index further down works on two
// positive numbers.
void readOptics(const Reader& r, const toml::table& t, Optics& o) {
    const std::string p = "optics.";
    r.onlyKeys(t, p,
               {"wavelength", "na", "immersion_index", "defocus", "polarization", "zernike",
                "axis_polynomial", "reduction"});
    o.wavelength = r.number(t, "wavelength", p).value_or(o.wavelength);
    requirePositive(r, t, "wavelength", p, o.wavelength);
    o.na = r.number(t, "na", p).value_or(o.na);
    requirePositive(r, t, "na", p, o.na);
    o.immersionIndex = r.number(t, "immersion_index", p).value_or(o.immersionIndex);
    requirePositive(r, t, "immersion_index", p, o.immersionIndex);
    // na is the index times the sine of the largest ray angle, so it cannot exceed the index. na
    // 1.35 fails with index 1 and passes with 1.44; equality passes.
    if (o.na > o.immersionIndex) {
        // Blames the na line if there is one, else the immersion_index line, since an index
        // lowered below the default na fails as well.
        const toml::node* n = r.node(t, "na");
        r.fail(n != nullptr ? n : r.node(t, "immersion_index"), p + "na",
               "na " + std::to_string(o.na) + " is above immersion_index " +
                   std::to_string(o.immersionIndex) + ": no such wave propagates in the medium");
    }
    // No range check: defocus may have either sign.
    o.defocus = r.number(t, "defocus", p).value_or(0.0);
    o.reduction = r.number(t, "reduction", p).value_or(o.reduction);
    requirePositive(r, t, "reduction", p, o.reduction);
    if (auto s = r.string(t, "polarization", p)) {
        o.polarization = parsePolarization(r, t, *s);
    }
    if (const toml::table* z = r.table(t, "zernike", p)) {
        for (const auto& [key, node] : *z) {
            const std::string k(key.str());
            int j = 0;
            // "Z9" gives j = 9. "Z100" is too long, so j stays 0 and is refused below; the length
            // limit also keeps stoi within range. "Z09" parses as 9 but is refused for its leading
            // zero, which leaves one spelling for each term.
            if (k.size() >= 2 && k[0] == 'Z' &&
                k.find_first_not_of("0123456789", 1) == std::string::npos && k.size() <= 3) {
                j = std::stoi(k.substr(1));
            }
            std::string full = p;
            full += "zernike.";
            full += k;
            // The order of the tests matters: k[1] is reached only when j is at least 1, which
            // needs a key of two or more characters. A one-letter key is refused before that.
            if (j < 1 || j > kZernikeTerms || k[1] == '0') {
                r.fail(&node, full, "unknown key (fringe terms Z1 .. Z37)");
            }
            // Terms count from 1 and the array from 0, so Z1 goes to entry 0 and Z37 to entry 36.
            o.zernike[static_cast<std::size_t>(j - 1)] = r.numberOf(node, full);
        }
    }
    if (const toml::table* a = r.table(t, "axis_polynomial", p)) {
        const std::string q = p + "axis_polynomial.";
        r.onlyKeys(*a, q, {"x", "y"});
        for (const char* axis : {"x", "y"}) {
            // A count of 0 lets the list have any length. Entry k is the coefficient of power k +
            // 1, so x = [0, 0.01] sets power 2 to 0.01. A shorter list leaves the remaining powers
            // as they were.
            if (auto v = r.numbers(*a, axis, q, 0)) {
                // Must come before the copy below, which writes as many entries as the list has
                // into an array of fixed size.
                if (v->size() > static_cast<std::size_t>(kAxisPolynomialTerms)) {
                    r.fail(r.node(*a, axis), q + axis,
                           "at most 12 coefficients (powers 1 .. 12), found " +
                               std::to_string(v->size()));
                }
                auto& target = axis[0] == 'x' ? o.axisX : o.axisY;
                std::copy(v->begin(), v->end(), target.begin());
            }
        }
    }
}

// Reads a comma-separated map of weights into one row-major vector, rows in file order. `node` is
// the scene's file key: a problem in the map is reported at that key, with the map's own path and
// line inside the message.
SourceMap readSourceMap(const Reader& r, const toml::node* node, const std::string& path) {
    std::istringstream in;
    try {
        in.str(tools::readWholeFile(path, kMaxSourceMapBytes));
    } catch (const tools::FileError& e) {
        r.fail(node, "source.file", e.what());
    }
    SourceMap map;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number matches what an editor
        // shows.
        ++lineNo;
        // getline stops at the line feed, so a file with CRLF line ends leaves a carriage return
        // that would spoil the last cell.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // The blank test comes first because line[0] needs a line that is not empty. A '#' marks a
        // comment only in the first column; after a space it is read as a cell and refused.
        if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') {
            continue;
        }
        std::vector<double> row;
        std::stringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, ',')) {
            char* end = nullptr;
            // strtod stops at the first character it cannot use, and the rest may only be spaces
            // or tabs: "0.5 " passes, "0.5x" does not. The empty cell in "1,,2" is refused because
            // nothing was converted. A comma at the very end of a line adds no cell.
            const double v = std::strtod(cell.c_str(), &end);
            while (end != nullptr && (*end == ' ' || *end == '\t')) {
                ++end;
            }
            if (end == cell.c_str() || (end != nullptr && *end != '\0') || !std::isfinite(v) ||
                v < 0.0) {
                r.fail(
                    node, "source.file",
                    cat(path, ":", std::to_string(lineNo), ": '", cell, "' is not a number >= 0"));
            }
            row.push_back(v);
        }
        // The first data row fixes the width. A row that gets here has at least one value, so 0
        // columns means that no row has been stored yet.
        if (map.columns == 0) {
            map.columns = static_cast<int>(row.size());
        } else if (static_cast<int>(row.size()) != map.columns) {
            r.fail(node, "source.file",
                   path + ":" + std::to_string(lineNo) + ": " + std::to_string(row.size()) +
                       " values where the first row has " + std::to_string(map.columns));
        }
        map.values.insert(map.values.end(), row.begin(), row.end());
        ++map.rows;
    }
    if (map.rows == 0) {
        r.fail(node, "source.file", "'" + path + "' holds no values");
    }
    return map;
}

// The shape is settled first because it decides which other keys are allowed and which are read.
// The polarization comes from the optics, which therefore have to be read before the source.
void readSource(const Reader& r, const toml::table& t, SourceSettings& s,
                const std::string& baseDirectory, std::vector<std::string>& warnings,
                Polarization polarization) {
    const std::string p = "source.";
    const std::string shape = r.string(t, "shape", p).value_or("conventional");
    static const std::pair<const char*, SourceShape> names[] = {
        {"conventional", SourceShape::Conventional},
        {"annular", SourceShape::Annular},
        {"dipole", SourceShape::Dipole},
        {"quadrupole", SourceShape::Quadrupole},
        {"quasar", SourceShape::Quasar},
        {"pixels", SourceShape::Pixels}};
    bool known = false;
    for (const auto& [n, v] : names) {
        if (shape == n) {
            s.shape = v;
            known = true;
        }
    }
    if (!known) {
        r.fail(r.node(t, "shape"), p + "shape",
               "'" + shape +
                   "' is not one of conventional, annular, dipole, quadrupole, quasar, pixels");
    }
    // A key that means nothing for the shape is refused rather than ignored: opening_angle with an
    // annular source is reported as unknown. writeSource has to keep to the same sets, or a
    // written scene would not read back.
    std::set<std::string> keys = {"shape", "sampling", "accuracy"};
    switch (s.shape) {
        case SourceShape::Conventional:
            keys.insert("sigma");
            break;
        case SourceShape::Annular:
            keys.insert({"sigma_in", "sigma_out"});
            break;
        case SourceShape::Pixels:
            keys.insert("file");
            break;
        default:
            keys.insert({"sigma_in", "sigma_out", "opening_angle", "rotation"});
            break;
    }
    r.onlyKeys(t, p, keys);
    if (auto n = r.integer(t, "sampling", p)) {
        if (*n < 1 || *n > 1000) {
            r.fail(r.node(t, "sampling"), p + "sampling", "must be in 1 .. 1000");
        }
        s.sampling = static_cast<int>(*n);
    }
    if (auto a = r.string(t, "accuracy", p)) {
        // A sampling above 0 stands for "given", the same test writeSource uses to choose between
        // the two keys. This check needs the sampling to have been read already.
        if (s.sampling > 0) {
            r.fail(r.node(t, "accuracy"), p + "accuracy",
                   "the scene sets sampling = " + std::to_string(s.sampling) +
                       " (rings per unit sigma); give sampling or accuracy, not both");
        }
        try {
            s.accuracy = parseSourceAccuracy(*a);
        } catch (const std::invalid_argument& e) {
            r.fail(r.node(t, "accuracy"), p + "accuracy", e.what());
        }
    }
    const std::string shapeKey = p + "shape '" + shape + "'";
    // Falls back to the field's current value when the key is absent. 0 is accepted: a ring with
    // sigma_in 0 is a full disc.
    auto nonNegative = [&](const char* key, double fallback) {
        const double v = r.number(t, key, p).value_or(fallback);
        if (!(v >= 0.0)) {
            r.fail(r.node(t, key), p + key, "must be >= 0, found " + std::to_string(v));
        }
        return v;
    };
    switch (s.shape) {
        case SourceShape::Conventional:
            s.sigma = nonNegative("sigma", s.sigma);
            if (s.sigma == 0.0 &&
                (polarization == Polarization::TE || polarization == Polarization::TM)) {
                warnings.push_back(
                    "te/tm polarisation is not defined at the source centre (sigma 0): the "
                    "centre point is taken unpolarised");
            }
            break;
        case SourceShape::Pixels: {
            const auto file = r.string(t, "file", p);
            if (!file) {
                r.fail(&t, p + "file", "shape 'pixels' needs a file (CSV map over sigma -1 .. 1)");
            }
            std::filesystem::path path(*file);
            // A relative name is taken from the scene's directory, not from the directory the
            // program runs in.
            if (path.is_relative()) {
                path = std::filesystem::path(baseDirectory) / path;
            }
            s.map = readSourceMap(r, r.node(t, "file"), path.string());
            // Set after the line above because that assigns the whole map and would clear the
            // name. The path is made absolute so that writeSource can write a name that still
            // finds the map when the scene is saved elsewhere.
            s.map.file = std::filesystem::absolute(path).lexically_normal().string();
            break;
        }
        default: {
            s.sigmaIn = nonNegative("sigma_in", s.sigmaIn);
            s.sigmaOut = nonNegative("sigma_out", s.sigmaOut);
            // Strictly above, since equal radii enclose no area. plausibilityWarnings divides by
            // the difference of their squares and relies on this.
            if (!(s.sigmaOut > s.sigmaIn)) {
                const toml::node* n = r.node(t, "sigma_out");
                r.fail(n != nullptr ? n : &t, p + "sigma_out",
                       "the source is empty: sigma_out " + std::to_string(s.sigmaOut) +
                           " is not above sigma_in " + std::to_string(s.sigmaIn));
            }
            if (s.shape != SourceShape::Annular) {
                s.openingAngle = r.number(t, "opening_angle", p).value_or(s.openingAngle);
                // At the limit the poles meet: two of 180 degrees or four of 90 close the full
                // ring, and wider ones would overlap.
                const double limit = s.shape == SourceShape::Dipole ? 180.0 : 90.0;
                if (!(s.openingAngle > 0.0) || s.openingAngle > limit) {
                    r.fail(r.node(t, "opening_angle"), p + "opening_angle",
                           "must be in (0, " + std::to_string(static_cast<int>(limit)) +
                               "] degrees for " + shapeKey);
                }
                s.rotation = r.number(t, "rotation", p).value_or(0.0);
            }
            break;
        }
    }
}

// A feature without `t` is fully clear, while the mask's background defaults to 0, so a plain
// rectangle is an opening in an opaque mask.
Complex transmittanceKey(const Reader& r, const toml::table& t, const std::string& p) {
    return r.complex(t, "t", p).value_or(Complex(1.0, 0.0));
}

// Reads a feature's extent along one axis as [low, high]. `period` must be the final one, after a
// layout or picture has set it. Where the extent lies is not limited, only its size: for a period
// of 480, [-240, 240] passes and [0, 481] is refused.
std::array<double, 2> interval(const Reader& r, const toml::table& t, const std::string& key,
                               const std::string& p, double period) {
    const auto v = r.numbers(t, key, p, 2);
    if (!v) {
        r.fail(&t, p + key, "missing (" + key + " = [" + key + "1, " + key + "2], nm)");
    }
    if (!((*v)[1] > (*v)[0])) {
        r.fail(r.node(t, key), p + key,
               "negative or zero size: " + key + "2 must be above " + key + "1");
    }
    // The small relative margin lets a feature exactly one period wide pass when rounding has made
    // the difference of its edges slightly larger.
    if ((*v)[1] - (*v)[0] > period * (1.0 + 1e-12)) {
        r.fail(r.node(t, key), p + key,
               "wider than the period (" + std::to_string(period) +
                   " nm): it would overlap its own repetition");
    }
    return {(*v)[0], (*v)[1]};
}

// Null means the scene has no features of this kind. Otherwise every entry has been found to be a
// table, so the callers dereference as_table() on the entries without testing it.
const toml::array* featureArray(const Reader& r, const toml::table& mask, const char* key) {
    const toml::node* node = mask.get(key);
    if (node == nullptr) {
        return nullptr;
    }
    const toml::array* a = node->as_array();
    if (a == nullptr || !a->is_array_of_tables()) {
        r.fail(node, std::string("mask.") + key,
               std::string("expected an array of tables ([[mask.") + key + "]])");
    }
    return a;
}

// [mask.gds]: one layer of a GDSII cell; its window (nm, layout coordinates) is the period,
// moved so that the window's centre is the cell's origin.
void readGdsMask(const Reader& r, const toml::table& g, Mask& m, bool periodGiven,
                 const std::string& baseDirectory) {
    const std::string q = "mask.gds.";
    r.onlyKeys(g, q, {"file", "cell", "layer", "datatype", "window", "t", "background", "bias"});
    const auto file = r.string(g, "file", q);
    if (!file) {
        r.fail(&g, q + "file", "missing (the GDSII file, relative to the scene's directory)");
    }
    const auto layer = r.integer(g, "layer", q);
    if (!layer) {
        r.fail(&g, q + "layer", "missing (the layer number)");
    }
    const long long datatype = r.integer(g, "datatype", q).value_or(0);
    // Tested while still long long; the LayerKey further down narrows both numbers to int.
    for (const auto& [key, value] : {std::pair<const char*, long long>{"layer", *layer},
                                     std::pair<const char*, long long>{"datatype", datatype}}) {
        if (value < 0 || value > 65535) {
            r.fail(r.node(g, key), q + key, "must be 0 .. 65535");
        }
    }
    const toml::node* windowNode = g.get("window");
    const toml::array* w = windowNode != nullptr ? windowNode->as_array() : nullptr;
    // The two corners must each be an array of two before the loop below may index them. Whether
    // the entries are numbers is left to numberOf.
    if (w == nullptr || w->size() != 2 || !(*w)[0].is_array() || !(*w)[1].is_array() ||
        (*w)[0].as_array()->size() != 2 || (*w)[1].as_array()->size() != 2) {
        r.fail(windowNode != nullptr ? windowNode : &g, q + "window",
               windowNode != nullptr ? "expected [[x1, y1], [x2, y2]] (nm)"
                                     : "missing (window = [[x1, y1], [x2, y2]], nm: the period)");
    }
    std::array<double, 4> c{};
    for (std::size_t k = 0; k < 4; ++k) {
        // k / 2 picks the corner and k % 2 the coordinate, so c holds x1, y1, x2, y2. [[240, 100],
        // [-240, -100]] gives c = {240, 100, -240, -100}, and the min and max below turn it into x
        // -240 .. 240, y -100 .. 100. The corners may come in either order.
        c[k] = r.numberOf(*(*w)[k / 2].as_array()->get(k % 2), q + "window");
    }
    const layout::Rect window{std::min(c[0], c[2]), std::max(c[0], c[2]), std::min(c[1], c[3]),
                              std::max(c[1], c[3])};
    if (window.empty()) {
        r.fail(windowNode, q + "window", "has no area");
    }
    // A period given beside the window has to agree with it within one part in 10^9, that is 1e-6
    // nm for 1000 nm. The window's own size is then stored, so it is what later checks compare
    // with.
    if (periodGiven && (std::abs(window.width() - m.period.x) > 1e-9 * m.period.x ||
                        std::abs(window.height() - m.period.y) > 1e-9 * m.period.y)) {
        r.fail(windowNode, q + "window",
               "its size differs from mask.period (leave the period out: the window sets it)");
    }
    m.period = {window.width(), window.height()};
    // Overrides the background of [mask], which readMask has already stored; without the key that
    // one stays.
    if (const auto background = r.complex(g, "background", q)) {
        m.background = *background;
    }
    const std::filesystem::path path = std::filesystem::path(*file).is_absolute()
                                           ? std::filesystem::path(*file)
                                           : std::filesystem::path(baseDirectory) / *file;
    const std::string cell = r.string(g, "cell", q).value_or("");
    // nm added to every side of the layer's polygons (negative: taken off): a mask bias.
    const double bias = r.number(g, "bias", q).value_or(0.0);
    // For a window of 480 x 200 nm the bias must stay below 50 nm either way. The comparison is
    // negated so that a NaN would fail too.
    if (!(std::abs(bias) < 0.25 * std::min(window.width(), window.height()))) {
        r.fail(r.node(g, "bias"), q + "bias",
               "must be finite and below a quarter of the window's smaller side (nm)");
    }
    const layout::LayerKey key{static_cast<int>(*layer), static_cast<int>(datatype)};
    layout::LayoutWindowPieces pieces;
    // Turns a GdsError into a stored message, so that a failure can be kept in the memo and
    // reported by each scene at its own `file` key. Other exceptions pass through; the memo slot
    // then stays empty and the next scene reads again.
    const auto read = [&]() {
        auto entry = std::make_shared<LayoutMemo::Entry>();
        try {
            entry->pieces = layout::layoutWindowPieces(path.string(), cell, key, window, bias);
        } catch (const layout::GdsError& e) {
            entry->error = e.what();
        }
        return entry;
    };
    std::shared_ptr<const LayoutMemo::Entry> entry;
    if (LayoutMemo* memo = r.memo()) {
        // Read once for every scene of the source that names the same piece of layout; the
        // lock is held while reading, so two runs never read the same layout at once.
        char shape[160];
        (void)std::snprintf(shape, sizeof shape, "|%d|%d|%.17g|%.17g|%.17g|%.17g|%.17g",
                            key.layer, key.datatype, window.x1, window.x2, window.y1, window.y2,
                            bias);
        // 17 significant digits tell any two different doubles apart, so windows that differ in
        // the last bit get separate entries. The transmittance and the background are left out
        // because they do not shape the pieces. Anything new passed to layoutWindowPieces has to
        // be added to this key, or scenes would share the wrong pieces.
        const std::string memoKey = path.string() + "|" + cell + shape;
        const std::lock_guard<std::mutex> lock(memo->mutex);
        // operator[] adds an empty pointer for a new key, which is how the first use is told from
        // later ones.
        auto& slot = memo->entries[memoKey];
        if (!slot) {
            slot = read();
            ++memo->reads;
        }
        entry = slot;
    } else {
        entry = read();
    }
    if (!entry->error.empty()) {
        r.fail(r.node(g, "file"), q + "file", path.string() + ": " + entry->error);
    }
    // A copy, because the pieces are moved into the feature below and the entry may serve other
    // scenes.
    pieces = entry->pieces;
    // A layer without polygons is refused rather than giving a mask of bare background.
    if (pieces.polygonCount == 0) {
        r.fail(r.node(g, "layer"), q + "layer",
               "cell " + pieces.cell + " of " + *file + " has nothing on layer " +
                   std::to_string(key.layer) + "/" + std::to_string(key.datatype));
    }
    // LayoutOrigin keeps the file and cell as the scene gave them, not the resolved path or the
    // cell name found, so writeMask can write the same keys back.
    m.features.push_back(std::make_shared<LayoutFeature>(
        std::move(pieces.pieces), transmittanceKey(r, g, q),
        *file + " cell " + pieces.cell + " layer " + std::to_string(key.layer) + "/" +
            std::to_string(key.datatype),
        std::move(pieces.outlines),
        LayoutOrigin{*file, cell, key.layer, key.datatype, window, bias}));
}

// [mask.image]: a picture of transmittance (.npy float64 (ny, nx), [y][x], or PNG grey) with
// its pixel (nm, one number or [px, py]); the picture is the period.
void readImageMask(const Reader& r, const toml::table& g, Mask& m, bool periodGiven,
                   const std::string& baseDirectory) {
    const std::string q = "mask.image.";
    r.onlyKeys(g, q, {"file", "pixel"});
    const auto file = r.string(g, "file", q);
    if (!file) {
        r.fail(&g, q + "file", "missing (a .npy or .png picture, relative to the scene's directory)");
    }
    std::array<double, 2> pixel{};
    const toml::node* pixelNode = g.get("pixel");
    // An array means separate x and y pixels; a single number is used for both. Anything else that
    // is present ends in number's own message, so the last branch is left for a missing key.
    if (pixelNode != nullptr && pixelNode->is_array()) {
        const auto two = r.numbers(g, "pixel", q, 2);
        pixel = {(*two)[0], (*two)[1]};
    } else if (const auto one = r.number(g, "pixel", q)) {
        pixel = {*one, *one};
    } else {
        r.fail(&g, q + "pixel", "missing (the picture's pixel in nm: a number or [px, py])");
    }
    if (!(pixel[0] > 0.0) || !(pixel[1] > 0.0) || !std::isfinite(pixel[0]) ||
        !std::isfinite(pixel[1])) {
        r.fail(r.node(g, "pixel"), q + "pixel", "must be positive (nm)");
    }
    const std::filesystem::path path =
        std::filesystem::path(*file).is_absolute() ? std::filesystem::path(*file)
                                                   : std::filesystem::path(baseDirectory) / *file;
    // The one guarded open: a FIFO, a device or a directory at the name is refused at once with
    // its reason, and the read stops at 2 GiB (a 65536 x 65536 float64 picture is 32 GiB, so the
    // shape check below is not what bounds the read).
    std::string bytes;
    try {
        bytes = tools::readWholeFile(path.string(), std::size_t{1} << 31);
    } catch (const tools::FileError& e) {
        r.fail(r.node(g, "file"), q + "file", e.what());
    }
    int nx = 0;
    int ny = 0;
    std::vector<double> values;
    // Lower-cased so that ".PNG" is known as well. Any extension other than .png is decoded as a
    // .npy array.
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    try {
        if (ext == ".png") {
            png::GreyImage image = png::decodeGrey(bytes);
            nx = image.width;
            ny = image.height;
            values = std::move(image.values);
        } else {
            npy::Array a = npy::decode(bytes);
            // The first dimension is the rows, so it becomes ny and the second nx. The limits on
            // both also make the casts to int below exact.
            if (a.dtype != npy::DType::Float64 || a.shape.size() != 2 || a.shape[0] < 1 ||
                a.shape[1] < 1 || a.shape[0] > 65536 || a.shape[1] > 65536) {
                r.fail(r.node(g, "file"), q + "file",
                       path.string() + ": expected a float64 array of shape (ny, nx)");
            }
            ny = static_cast<int>(a.shape[0]);
            nx = static_cast<int>(a.shape[1]);
            values = std::move(a.values);
        }
    } catch (const npy::FormatError& e) {
        r.fail(r.node(g, "file"), q + "file", path.string() + ": " + e.what());
    } catch (const png::FormatError& e) {
        r.fail(r.node(g, "file"), q + "file", path.string() + ": " + e.what());
    }
    // The picture sets the period: 512 x 256 pixels of 2 nm make 1024 x 512 nm. As with a layout
    // window, a period given in [mask] has to agree within one part in 10^9.
    const Period own{nx * pixel[0], ny * pixel[1]};
    if (periodGiven && (std::abs(own.x - m.period.x) > 1e-9 * m.period.x ||
                        std::abs(own.y - m.period.y) > 1e-9 * m.period.y)) {
        r.fail(r.node(g, "pixel"), q + "pixel",
               "the picture's size times the pixel differs from mask.period (leave the period "
               "out: the picture sets it)");
    }
    m.period = own;
    try {
        m.features.push_back(std::make_shared<PixelMaskFeature>(nx, ny, std::move(values), pixel[0],
                                                                pixel[1], *file, *file));
    } catch (const std::invalid_argument& e) {
        r.fail(r.node(g, "file"), q + "file", path.string() + ": " + e.what());
    }
}

// The order of steps carries meaning. A given period is stored first so that a picture or layout
// can be checked against it; these then put their own in its place. The mask's background is set
// before the layout is read, since [mask.gds] may override it. The drawn features come last
// because their checks need the final period.
void readMask(const Reader& r, const toml::table& t, Mask& m, const std::string& baseDirectory) {
    const std::string p = "mask.";
    r.onlyKeys(t, p, {"period", "background", "overlap", "rect", "lines", "holes", "gds", "image"});
    const std::string overlap = r.string(t, "overlap", p).value_or("union");
    if (overlap != "union" && overlap != "add") {
        r.fail(r.node(t, "overlap"), "mask.overlap",
               "'" + overlap + "' is not union (overlapping features are one opening) or add");
    }
    m.overlap = overlap == "union" ? OverlapRule::Union : OverlapRule::Sum;
    const toml::table* gds = r.table(t, "gds", p);
    const toml::table* picture = r.table(t, "image", p);
    const auto period = r.numbers(t, "period", p, 2);
    if (picture != nullptr && gds != nullptr) {
        r.fail(picture, "mask.image", "a mask is a picture or a layout, not both");
    }
    // Only a layout's window or a picture can stand in for a missing period.
    if (!period && gds == nullptr && picture == nullptr) {
        r.fail(&t, "mask.period", "missing (period = [Lx, Ly], nm)");
    }
    if (period && (!((*period)[0] > 0.0) || !((*period)[1] > 0.0))) {
        r.fail(r.node(t, "period"), "mask.period", "negative or zero size");
    }
    if (period) {
        m.period = {(*period)[0], (*period)[1]};  // before the picture, which is checked against it
    }
    if (picture != nullptr) {
        readImageMask(r, *picture, m, period.has_value(), baseDirectory);
    }
    m.background = r.complex(t, "background", p).value_or(Complex(0.0, 0.0));
    if (gds != nullptr) {
        readGdsMask(r, *gds, m, period.has_value(), baseDirectory);
    }

    if (const toml::array* rects = featureArray(r, t, "rect")) {
        int i = 0;
        for (const toml::node& n : *rects) {
            const toml::table& f = *n.as_table();
            // Entries count from 0, so the key in a message, such as "mask.rect.0.x", is also the
            // one --set takes.
            const std::string q = "mask.rect." + std::to_string(i++) + ".";
            r.onlyKeys(f, q, {"x", "y", "t"});
            const auto x = interval(r, f, "x", q, m.period.x);
            const auto y = interval(r, f, "y", q, m.period.y);
            m.features.push_back(
                std::make_shared<RectFeature>(x[0], x[1], y[0], y[1], transmittanceKey(r, f, q)));
        }
    }
    if (const toml::array* lines = featureArray(r, t, "lines")) {
        int i = 0;
        for (const toml::node& n : *lines) {
            const toml::table& f = *n.as_table();
            const std::string q = "mask.lines." + std::to_string(i++) + ".";
            r.onlyKeys(f, q, {"pitch", "width", "orientation", "offset", "t"});
            const auto pitch = r.number(f, "pitch", q);
            const auto width = r.number(f, "width", q);
            if (!pitch || !width) {
                // Names the first missing key: if pitch is there, it must be width that is
                // missing; if both are missing, pitch is named.
                r.fail(&f, q + (pitch ? "width" : "pitch"), "missing (nm)");
            }
            requirePositive(r, f, "pitch", q, *pitch);
            // A width equal to the pitch is allowed; the lines then join into one clear area.
            if (!(*width > 0.0) || *width > *pitch) {
                r.fail(r.node(f, "width"), q + "width", "must be in (0, pitch]");
            }
            const std::string o = r.string(f, "orientation", q).value_or("vertical");
            if (o != "vertical" && o != "horizontal") {
                r.fail(r.node(f, "orientation"), q + "orientation",
                       "'" + o + "' is not vertical (lines along y) or horizontal");
            }
            const auto orientation =
                o == "vertical" ? LineOrientation::Vertical : LineOrientation::Horizontal;
            // Vertical lines run along y and repeat along x, so it is the x period that must hold
            // a whole number of pitches.
            const double across =
                orientation == LineOrientation::Vertical ? m.period.x : m.period.y;
            // wholePeriods gives 0 when the pitch does not fit: 120 fits a period of 480, while
            // 100 would leave 0.8 of a line at the edge and break the repetition.
            if (wholePeriods(across, *pitch) == 0) {
                r.fail(r.node(f, "pitch"), q + "pitch",
                       "the period " + std::to_string(across) +
                           " nm across the lines is not a whole number of pitches");
            }
            m.features.push_back(std::make_shared<LinesFeature>(
                *pitch, *width, orientation, r.number(f, "offset", q).value_or(0.0),
                transmittanceKey(r, f, q)));
        }
    }
    if (const toml::array* holes = featureArray(r, t, "holes")) {
        int i = 0;
        for (const toml::node& n : *holes) {
            const toml::table& f = *n.as_table();
            const std::string q = "mask.holes." + std::to_string(i++) + ".";
            r.onlyKeys(f, q, {"pitch", "size", "offset", "t"});
            const auto pitch = r.numbers(f, "pitch", q, 2);
            const auto size = r.numbers(f, "size", q, 2);
            if (!pitch || !size) {
                r.fail(&f, q + (pitch ? "size" : "pitch"), "missing ([x, y], nm)");
            }
            const auto offset = r.numbers(f, "offset", q, 2).value_or(std::vector<double>{0, 0});
            // The same rules as for lines, applied to each axis by itself: a = 0 is x, a = 1 is y.
            // All three tests run for x before y is looked at, so an error in x is reported first.
            for (int a = 0; a < 2; ++a) {
                const double pa = (*pitch)[static_cast<std::size_t>(a)];
                const double sa = (*size)[static_cast<std::size_t>(a)];
                if (!(pa > 0.0)) {
                    r.fail(r.node(f, "pitch"), q + "pitch", "negative or zero size");
                }
                if (!(sa > 0.0) || sa > pa) {
                    r.fail(r.node(f, "size"), q + "size", "must be in (0, pitch] along each axis");
                }
                if (wholePeriods(a == 0 ? m.period.x : m.period.y, pa) == 0) {
                    r.fail(r.node(f, "pitch"), q + "pitch",
                           "the period is not a whole number of pitches");
                }
            }
            m.features.push_back(std::make_shared<HolesFeature>(
                std::array<double, 2>{(*pitch)[0], (*pitch)[1]},
                std::array<double, 2>{(*size)[0], (*size)[1]},
                std::array<double, 2>{offset[0], offset[1]}, transmittanceKey(r, f, q)));
        }
    }
}

// The model decides which keys are allowed. The return value is filled for both models, as the
// dose is common to them, while `car` is set only for the chemically amplified one and so tells
// the two apart later.
ResistModel readResist(const Reader& r, const toml::table& t, std::optional<CarSettings>& car) {
    const std::string p = "resist.";
    const std::string model = r.string(t, "model", p).value_or("gaussian");
    if (model != "gaussian" && model != "car") {
        r.fail(r.node(t, "model"), p + "model", "'" + model + "' is not one of gaussian, car");
    }
    if (model == "gaussian") {
        r.onlyKeys(t, p, {"model", "threshold", "diffusion", "dose"});
    } else {
        r.onlyKeys(
            t, p,
            {"model", "dose", "exposure", "dill_c", "quencher", "acid_diffusion",
             "quencher_diffusion", "bake_time", "neutralisation", "amplification", "bake_steps",
             "rmax", "rmin", "mack_n", "mth", "develop_time", "thickness", "height"});
    }
    ResistModel model_;
    // With model "car", threshold and diffusion are not allowed keys, so these reads find nothing
    // and the defaults stay.
    model_.threshold = r.number(t, "threshold", p).value_or(model_.threshold);
    model_.diffusion = r.number(t, "diffusion", p).value_or(model_.diffusion);
    model_.dose = r.number(t, "dose", p).value_or(model_.dose);
    requirePositive(r, t, "threshold", p, model_.threshold);
    requirePositive(r, t, "dose", p, model_.dose);
    if (model_.diffusion < 0.0) {
        r.fail(r.node(t, "diffusion"), p + "diffusion", "must not be negative (nm)");
    }
    if (model == "car") {
        CarSettings c;
        // Ties a key to the field it fills and to its lower bound, so that one loop reads and
        // checks them all. A new parameter needs a row here, an entry in the allowed keys above
        // and a line in writeResist.
        struct Key {
            const char* name;
            double* value;
            bool zeroAllowed;
        };
        const Key keys[] = {{"exposure", &c.exposure, false},
                            {"dill_c", &c.dillC, false},
                            {"quencher", &c.quencher, true},
                            {"acid_diffusion", &c.acidDiffusion, true},
                            {"quencher_diffusion", &c.quencherDiffusion, true},
                            {"bake_time", &c.bakeTime, false},
                            {"neutralisation", &c.neutralisation, true},
                            {"amplification", &c.amplification, true},
                            {"rmax", &c.rmax, false},
                            {"rmin", &c.rmin, false},
                            {"mack_n", &c.mackN, false},
                            {"mth", &c.mth, true},
                            {"develop_time", &c.developTime, true},
                            {"thickness", &c.thickness, false},
                            {"height", &c.height, true}};
        for (const Key& k : keys) {
            *k.value = r.number(t, k.name, p).value_or(*k.value);
            if (k.zeroAllowed ? !(*k.value >= 0.0) : !(*k.value > 0.0)) {
                r.fail(r.node(t, k.name), p + k.name,
                       k.zeroAllowed ? "must not be negative" : "must be positive");
            }
        }
        if (auto steps = r.integer(t, "bake_steps", p)) {
            if (*steps < 1 || *steps > 100000) {
                r.fail(r.node(t, "bake_steps"), p + "bake_steps", "must be in 1 .. 100000");
            }
            c.bakeSteps = static_cast<int>(*steps);
        }
        // Tighter than the loop's rule, which only asks for more than 0. The upper bounds on mth
        // and height below complete the lower bounds the loop has checked.
        if (!(c.mackN > 1.0)) {
            r.fail(r.node(t, "mack_n"), p + "mack_n", "must be above 1 (Mack's selectivity)");
        }
        if (c.mth > 1.0) {
            r.fail(r.node(t, "mth"), p + "mth", "must lie in 0 .. 1");
        }
        if (c.height > 1.0) {
            r.fail(r.node(t, "height"), p + "height",
                   "must lie in 0 .. 1 (a fraction of the thickness from the bottom)");
        }
        // Handed over after the last check, so a failed read leaves the caller's value unset.
        car = c;
    }
    return model_;
}

// n and k of a layer or the substrate: a named material at 193 nm, the user's n and k over it.
Complex readIndex(const Reader& r, const toml::table& t, const std::string& p, double wavelength,
                  std::string& name) {
    // Starts from the material, if one is named, and then replaces n and k one by one. A material
    // with only `k = 0` keeps its tabulated n. A k alone, without material or n, is refused.
    Complex index(0.0, 0.0);
    bool named = false;
    if (auto material = r.string(t, "material", p)) {
        const stack::Material* m = stack::findMaterial(*material);
        if (m == nullptr) {
            std::string list;
            for (const stack::Material& known : stack::materials()) {
                list += list.empty() ? "" : ", ";
                list += known.name;
            }
            r.fail(r.node(t, "material"), p + "material",
                   "'" + *material + "' is not a known material (known: " + list + ")");
        }
        // The margin of 1 nm lets both 193 and 193.368 use the table.
        if (std::abs(wavelength - stack::kMaterialWavelength) > 1.0) {
            r.fail(r.node(t, "material"), p + "material",
                   "'" + *material + "' is tabulated at 193 nm only, the wavelength is " +
                       std::to_string(wavelength) + " nm: give n and k");
        }
        index = m->index;
        named = true;
        // The material's name serves as the layer's name only when the scene gives none.
        if (name.empty()) {
            name = *material;
        }
    }
    const auto n = r.number(t, "n", p);
    const auto k = r.number(t, "k", p);
    if (!named && !n) {
        r.fail(nullptr, p + "n", "missing: give n (and k) or a material");
    }
    if (n) {
        index.real(*n);
    }
    if (k) {
        index.imag(*k);
    }
    // Tested on the final index, so it holds for a material's n as well as for one given over it.
    if (!(index.real() > 0.0)) {
        r.fail(r.node(t, "n"), p + "n", "must be positive");
    }
    if (index.imag() < 0.0) {
        r.fail(r.node(t, "k"), p + "k",
               "must not be negative (k >= 0 absorbs; the convention is N = n + ik, "
               "fields exp(-i omega t))");
    }
    return index;
}

// Needs the optics already read, since the wavelength decides whether a named material may be
// used. The layers keep the document's order, and the first one is the resist: the depth below is
// measured against its thickness.
ResistStack readStack(const Reader& r, const toml::table& t, const Optics& optics) {
    const std::string p = "stack.";
    r.onlyKeys(t, p, {"layer", "substrate", "depth", "slices", "average"});
    ResistStack out;
    const toml::node* layers = t.get("layer");
    const toml::array* a = layers != nullptr ? layers->as_array() : nullptr;
    if (a == nullptr || !a->is_array_of_tables() || a->empty()) {
        r.fail(layers, p + "layer",
               "expected one or more [[stack.layer]] tables, the first being the resist");
    }
    for (std::size_t i = 0; i < a->size(); ++i) {
        const toml::table& l = *(*a)[i].as_table();
        const std::string q = p + "layer." + std::to_string(i) + ".";
        r.onlyKeys(l, q, {"name", "thickness", "n", "k", "material"});
        stack::Layer layer;
        layer.name = r.string(l, "name", q).value_or("");
        const auto d = r.number(l, "thickness", q);
        if (!d) {
            r.fail(&(*a)[i], q + "thickness", "missing (nm)");
        }
        layer.thickness = *d;
        requirePositive(r, l, "thickness", q, layer.thickness);
        layer.index = readIndex(r, l, q, optics.wavelength, layer.name);
        // readIndex may have filled the name from the material, so this is the last resort. It
        // also means that a layer read from a scene has a name that is not empty.
        if (layer.name.empty()) {
            layer.name = "layer " + std::to_string(i);
        }
        out.films.layers.push_back(layer);
    }
    const toml::table* sub = r.table(t, "substrate", p);
    if (sub == nullptr) {
        r.fail(nullptr, p + "substrate", "missing table [stack.substrate] (n and k, or material)");
    }
    r.onlyKeys(*sub, p + "substrate.", {"name", "n", "k", "material"});
    out.films.substrateName = r.string(*sub, "name", p + "substrate.").value_or("");
    out.films.substrate =
        readIndex(r, *sub, p + "substrate.", optics.wavelength, out.films.substrateName);
    if (auto z = r.number(t, "depth", p)) {
        // front() is valid because an empty layer list was refused above.
        const double d = out.films.layers.front().thickness;
        if (!(*z >= 0.0) || *z > d) {
            r.fail(r.node(t, "depth"), p + "depth",
                   "must be within the resist, 0 .. " + std::to_string(d) + " nm");
        }
        out.depth = *z;
    }
    if (auto n = r.integer(t, "slices", p)) {
        if (*n < 1 || *n > 1024) {
            r.fail(r.node(t, "slices"), p + "slices", "must be in 1 .. 1024");
        }
        out.slices = static_cast<int>(*n);
    }
    if (const toml::node* avg = t.get("average")) {
        if (!avg->is_boolean()) {
            r.fail(avg, p + "average", "expected true or false");
        }
        out.average = avg->as_boolean()->get();
    }
    // This runs before the default slice count is filled in, so `average = true` beside a depth is
    // refused too, while `average = false` is not.
    if (out.depth && (out.slices > 0 || out.average)) {
        r.fail(r.node(t, "depth"), p + "depth", "give depth, or slices (and average), not both");
    }
    // Averaging needs slices to average over. A count of 0 stands for "not given", and the default
    // is used then.
    if (out.average && out.slices == 0) {
        out.slices = kDefaultStackSlices;
    }
    return out;
}

// Pixel and size are two ways to fix the same grid, so at most one may be given. With neither, `s`
// keeps its defaults.
void readImage(const Reader& r, const toml::table& t, ImageSampling& s) {
    const std::string p = "image.";
    r.onlyKeys(t, p, {"pixel", "size"});
    if (t.contains("pixel") && t.contains("size")) {
        r.fail(r.node(t, "size"), "image.size", "give pixel or size, not both");
    }
    if (auto px = r.number(t, "pixel", p)) {
        requirePositive(r, t, "pixel", p, *px);
        s.pixel = *px;
    }
    if (const toml::node* node = r.node(t, "size")) {
        const toml::array* a = node->as_array();
        if (a == nullptr || a->size() != 2 || !(*a)[0].is_integer() || !(*a)[1].is_integer()) {
            r.fail(node, "image.size", "expected [nx, ny], two integers");
        }
        const long long nx = (*a)[0].as_integer()->get();
        const long long ny = (*a)[1].as_integer()->get();
        if (nx < 1 || ny < 1) {
            r.fail(node, "image.size", "each count must be at least 1");
        }
        // The counts are passed as doubles and checked before the narrowing to int below, so a
        // count too large for an int is still judged by its real value.
        if (const auto problem =
                imagePixelProblem(static_cast<double>(nx), static_cast<double>(ny))) {
            r.fail(node, "image.size", *problem);
        }
        s.size = std::array<int, 2>{static_cast<int>(nx), static_cast<int>(ny)};
    }
}

// Every dot separates; TOML's quoted keys are not known here. getline gives no empty part after a
// final dot, so "optics." comes out as {"optics"}, and overrideParts has to test for that itself.
std::vector<std::string> splitKey(const std::string& key) {
    std::vector<std::string> parts;
    std::stringstream ss(key);
    std::string part;
    while (std::getline(ss, part, '.')) {
        parts.push_back(part);
    }
    return parts;
}

// Sets parts[i..] below `current`. An array of tables met without an index ("mask.lines.width")
// has the rest of the key set in every entry: one value for all the lines, as a mask bias
// sweep wants.
void applyParts(toml::node* current, const std::vector<std::string>& parts, std::size_t i,
                const toml::node& value, const std::string& key, const std::string& name) {
    // Walks all parts but the last. "mask.lines.0.width" goes from mask to the lines array to
    // entry 0, and width is set there. For "mask.lines.width" the walk ends on the array itself,
    // and the step after the loop hands each entry the same `i`, since the part has not been used
    // yet.
    for (; i + 1 < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (toml::table* t = current->as_table()) {
            // Tables missing on the way are created, so resist.dose can be set in a scene without
            // a [resist] table. A misspelt table is created as well and is refused later, by
            // onlyKeys.
            if (t->get(part) == nullptr) {
                t->insert(part, toml::table{});
            }
            current = t->get(part);
        } else if (toml::array* a = current->as_array()) {
            const bool index =
                !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
            if (!index && a->is_array_of_tables()) {
                for (toml::node& entry : *a) {
                    applyParts(&entry, parts, i, value, key, name);
                }
                return;
            }
            if (!index) {
                throw SceneError(
                    cat(name, ": --set ", key, ": '", part, "' is not an index of the array"));
            }
            std::size_t at = 0;
            try {
                at = std::stoul(part);
            } catch (const std::exception&) {
                // The part holds digits only, so stoul can fail just by overflow. Such an index is
                // past any array and takes the same error as the others.
                at = a->size();
            }
            if (at >= a->size()) {
                throw SceneError(cat(name, ": --set ", key, ": index ", part,
                                     " is beyond the array's ", std::to_string(a->size()),
                                     " entries"));
            }
            current = a->get(at);
        } else {
            throw SceneError(cat(name, ": --set ", key, ": '", part, "' is not a table"));
        }
    }
    if (toml::array* a = current->as_array(); a != nullptr && a->is_array_of_tables()) {
        for (toml::node& entry : *a) {
            applyParts(&entry, parts, i, value, key, name);
        }
        return;
    }
    toml::table* target = current->as_table();
    // An array of plain numbers ends here: "mask.period.0" is refused, and the whole pair has to
    // be given instead, as mask.period=[480, 480].
    if (target == nullptr) {
        throw SceneError(name + ": --set " + key + ": the key's parent is not a table");
    }
    // visit calls back with the node's real type, so the value is stored as an integer, string,
    // array and so on. It is copied, because one value may go into many entries.
    value.visit([&](auto&& n) { target->insert_or_assign(parts.back(), n); });
}

std::vector<std::string> overrideParts(const std::string& key, const std::string& name) {
    std::vector<std::string> parts = splitKey(key);
    if (parts.empty() || key.empty() || key.back() == '.') {
        throw SceneError(name + ": --set '" + key + "': not a key");
    }
    return parts;
}

// Wraps the typed value in a one-key table to get a toml::node of it, and then takes the same path
// as --set. Unlike text from --set, the value keeps its type and is not parsed.
void applyValue(toml::table& root, const SceneValue& v, const std::string& name) {
    toml::table holder;
    std::visit([&holder](const auto& x) { holder.insert_or_assign("v", x); }, v.value);
    setSceneKey(root, v.key, *holder.get("v"), name);
}

// [kernels] directory = "DIR" (relative to the scene's directory), reading = "byte20" | "byte24".
// Only the name is checked here; the files are read, through the guarded open, by what images.
KernelDirectory readKernelsTable(const Reader& r, const toml::table& t,
                                 const std::string& baseDirectory) {
    const std::string q = "kernels.";
    r.onlyKeys(t, q, {"directory", "reading"});
    const auto dir = r.string(t, "directory", q);
    if (!dir || dir->empty()) {
        r.fail(&t, q + "directory",
               "missing (a folder of kernels: fh*.bin + scales.txt, aerial kernels' output or "
               "kernels.npy + weights.npy, relative to the scene's directory)");
    }
    KernelDirectory k;
    k.directory = std::filesystem::path(*dir).is_absolute()
                      ? *dir
                      : (std::filesystem::path(baseDirectory) / *dir).string();
    k.reading = r.string(t, "reading", q).value_or("byte20");
    if (k.reading != "byte20" && k.reading != "byte24") {
        r.fail(r.node(t, "reading"), q + "reading",
               "'" + k.reading + "' is not byte20 (the published scores' reading) or byte24");
    }
    return k;
}

// The scene of a document with its values set: what parseScene reads of the text.
SceneFile buildScene(const toml::table& root, const std::string& name,
                     const std::string& baseDirectory, const std::set<std::string>& overridden,
                     LayoutMemo* memo) {
    // The order below follows what each part needs: the source uses the polarization, the stack
    // the wavelength, the plausibility check both optics and source. The memo is null for a scene
    // read on its own, and each layout is then read directly.
    const Reader r(name, overridden, memo);
    r.onlyKeys(root, "", {"optics", "source", "mask", "image", "resist", "stack", "kernels"});
    SceneFile out;
    Scene& scene = out.scene;
    if (const toml::table* t = r.table(root, "optics", "")) {
        readOptics(r, *t, scene.optics);
    }
    if (const toml::table* t = r.table(root, "source", "")) {
        readSource(r, *t, scene.source, baseDirectory, out.warnings, scene.optics.polarization);
    }
    plausibilityWarnings(scene, out.warnings);
    const toml::table* mask = r.table(root, "mask", "");
    // The mask is the one table a scene must have. The others may be left out and keep their
    // defaults or stay unset.
    if (mask == nullptr) {
        throw SceneError(name + ": mask: missing table [mask] (period = [Lx, Ly] at least)");
    }
    readMask(r, *mask, scene.mask, baseDirectory);
    if (const toml::table* t = r.table(root, "image", "")) {
        readImage(r, *t, scene.image);
    }
    if (const toml::table* t = r.table(root, "resist", "")) {
        scene.resist = readResist(r, *t, scene.car);
    }
    if (const toml::table* t = r.table(root, "stack", "")) {
        scene.stack = readStack(r, *t, scene.optics);
    }
    if (const toml::table* t = r.table(root, "kernels", "")) {
        scene.kernels = readKernelsTable(r, *t, baseDirectory);
    }
    // Looks at the kinds of features as they were drawn, so it is asked before uniting may change
    // the list.
    if (auto wrap = windowWrapWarning(scene)) {
        out.warnings.push_back(*wrap);
    }
    if (scene.mask.overlap == OverlapRule::Union) {
        // Overlapping openings are one opening, as on a real mask.
        try {
            uniteOverlappingFeatures(scene.mask);
        } catch (const MaskOverlapError& e) {
            throw SceneError(name + ": mask: " + e.what());
        }
    } else {
        // Under the "add" rule overlaps are meant to sum, so they are reported as warnings and the
        // features stay as they are.
        for (const std::string& o : overlappingFeatures(scene.mask)) {
            out.warnings.push_back("mask: " + o +
                                   ": their transmittances add there (overlap = \"add\": t = "
                                   "background + sum of (t_feature - background))");
        }
    }
    return out;
}

// Brings the library's exception into the "NAME:LINE: problem" form, so callers deal with
// SceneError alone for bad text.
toml::table parseDocument(const std::string& text, const std::string& name) {
    try {
        return toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        throw SceneError(name + ":" + std::to_string(e.source().begin.line) + ": " +
                         std::string(e.description()));
    }
}

}  // namespace

SceneOverride parseOverride(const std::string& text) {
    for (const char c : text) {
        // The bytes of UTF-8 text beyond ASCII are negative where char is signed and would pass
        // for control characters. The test covers the key as well as the value, and it refuses a
        // tab.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            // A newline would end the TOML value there and drop the rest without a word.
            char code[8];
            (void)std::snprintf(code, sizeof code, "0x%02x", u);
            throw SceneError("--set: the value of '" + text.substr(0, text.find('=')) +
                             "' holds a control character (" + code + "): give one key=value "
                             "per --set");
        }
    }
    // Split at the first '=', so the value may hold more of them: "a=b=c" is key "a" with value
    // "b=c".
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        throw SceneError("--set '" + text + "': expected key=value");
    }
    return {text.substr(0, eq), text.substr(eq + 1)};
}

void setSceneKey(toml::table& document, const std::string& key, const toml::node& value,
                 const std::string& name) {
    applyParts(&document, overrideParts(key, name), 0, value, key, name);
}

void setSceneKey(toml::table& document, const SceneOverride& o, const std::string& name) {
    toml::table parsed;
    try {
        // "0.5" becomes a number, "[480, 480]" an array, "true" a boolean. A bare word such as te
        // is not valid TOML and falls to the string below, so optics.polarization=te needs no
        // quotes.
        parsed = toml::parse("v = " + o.value);
    } catch (const toml::parse_error&) {
        parsed.insert_or_assign("v", o.value);
    }
    setSceneKey(document, o.key, *parsed.get("v"), name);
}

toml::table parseSceneDocument(const std::string& text, const std::string& name) {
    return parseDocument(text, name);
}

SceneFile readSceneDocument(const toml::table& document, const std::string& name,
                            const std::string& baseDirectory,
                            const std::set<std::string>& setKeys) {
    // The keys must already be set on the document; here they only shape the messages. There is no
    // memo, so a layout is read afresh on each call.
    return buildScene(document, name, baseDirectory, setKeys, nullptr);
}

SceneFile parseScene(const std::string& text, const std::string& name,
                     const std::string& baseDirectory,
                     const std::vector<SceneOverride>& overrides) {
    toml::table root = parseDocument(text, name);
    std::set<std::string> overridden;
    // Set in the order given, so of two overrides of one key the later wins.
    for (const SceneOverride& o : overrides) {
        setSceneKey(root, o, name);
        overridden.insert(o.key);
    }
    return buildScene(root, name, baseDirectory, overridden, nullptr);
}

// What a SceneSource keeps between scenes. After construction `root` is only read: scene() sets
// its values on a copy. The memo is mutable because the const scene() fills it. Its mutex can be
// neither copied nor moved, so the state lives behind a pointer, and that is what lets a
// SceneSource be moved.
struct SceneSource::State {
    toml::table root;
    std::string name;
    std::string baseDirectory;
    std::set<std::string> overridden;
    mutable LayoutMemo memo;
};

SceneSource::SceneSource(const std::string& text, const std::string& name,
                         const std::string& baseDirectory,
                         const std::vector<SceneOverride>& common)
    : state_(std::make_unique<State>()) {
    // Bad syntax throws here, at construction. Wrong or missing values are found later, when
    // scene() builds from the document.
    state_->root = parseDocument(text, name);
    state_->name = name;
    state_->baseDirectory = baseDirectory;
    for (const SceneOverride& o : common) {
        setSceneKey(state_->root, o, name);
        state_->overridden.insert(o.key);
    }
}

SceneSource::SceneSource(std::unique_ptr<State> state) : state_(std::move(state)) {}

SceneSource sceneSourceOf(toml::table document, const std::string& name,
                          const std::string& baseDirectory, std::set<std::string> setKeys) {
    auto state = std::make_unique<SceneSource::State>();
    state->root = std::move(document);
    state->name = name;
    state->baseDirectory = baseDirectory;
    state->overridden = std::move(setKeys);
    return SceneSource(std::move(state));
}

// Defaulted here, where State is a complete type, as unique_ptr needs in order to delete it. A
// source that has been moved from holds no state, so scene(), name() and layoutReads() must not be
// called on it.
SceneSource::~SceneSource() = default;
SceneSource::SceneSource(SceneSource&&) noexcept = default;
SceneSource& SceneSource::operator=(SceneSource&&) noexcept = default;

SceneFile SceneSource::scene(const std::vector<SceneValue>& values) const {
    // With no values to set, the document is read in place and the copy is saved.
    if (values.empty()) {
        return buildScene(state_->root, state_->name, state_->baseDirectory, state_->overridden,
                          &state_->memo);
    }
    toml::table root = state_->root;
    // Starts from the common keys, so a problem with one of them is still named as coming from
    // --set. The scene's own values are applied after them and win where both name the same key.
    std::set<std::string> overridden = state_->overridden;
    for (const SceneValue& v : values) {
        applyValue(root, v, state_->name);
        overridden.insert(v.key);
    }
    return buildScene(root, state_->name, state_->baseDirectory, overridden, &state_->memo);
}

std::size_t SceneSource::layoutReads() const {
    // A layout read holds this lock, so the call waits for one in progress.
    const std::lock_guard<std::mutex> lock(state_->memo.mutex);
    return state_->memo.reads;
}

const std::string& SceneSource::name() const { return state_->name; }

std::optional<std::string> windowWrapWarning(const Scene& scene) {
    bool drawn = false;
    for (const auto& f : scene.mask.features) {
        const std::string kind = f->kind();
        // Lines and holes repeat by nature, so a small window does them no harm. Rectangles and
        // layouts are drawn once, and there the repetition can surprise.
        drawn = drawn || kind == "rect" || kind == "gds";
    }
    // With the factor of 10 named in the message, 193 nm and NA 1.35 give 10 * 193 / 1.35 = 1430
    // nm, so a window 480 nm wide is warned about. The smaller side of the window decides.
    const double ambit = kOpticalAmbit * scene.optics.wavelength / scene.optics.na;
    const double window = std::min(scene.mask.period.x, scene.mask.period.y);
    // An engine input's scene (the sum rule) is the engine's periodic field by definition.
    if (!drawn || scene.mask.overlap == OverlapRule::Sum || !(window < ambit)) {
        return std::nullopt;
    }
    // snprintf cuts the text at 399 characters rather than overrun, so a longer message needs a
    // larger buffer.
    char text[400];
    (void)std::snprintf(text, sizeof text,
                  "mask: the window %.0f x %.0f nm is smaller than the optical ambit "
                  "%.0f nm (10 lambda/NA): the image is that of the window repeated, and a "
                  "feature within the ambit of the window's edge sees its neighbour's copy (a "
                  "60 nm isolated line is off by 5e-3 of the clear field in a 480 nm window, "
                  "1e-3 in 1920 nm); give it a guard band (docs/physics.md)",
                  scene.mask.period.x, scene.mask.period.y, ambit);
    return std::string(text);
}

std::string readSceneText(const std::string& path) {
    try {
        return tools::readWholeFile(path, kMaxSceneBytes);
    } catch (const tools::FileError& e) {
        // Depends on the exact wording of FileError's problem: a missing file gets its own
        // message, and other failures pass on theirs.
        throw SceneFileError(e.problem() == "no such file" ? path + ": cannot open: no such file"
                                                           : std::string(e.what()));
    }
}

SceneFile readScene(const std::string& path, const std::vector<SceneOverride>& overrides) {
    const std::string text = readSceneText(path);
    const std::filesystem::path p(path);
    // Files named in the scene are looked up beside it. A bare name such as "a.toml" has no parent
    // path, and "." is used.
    return parseScene(text, path, p.has_parent_path() ? p.parent_path().string() : ".",
                      overrides);
}

namespace {

// Shortest text that reads back as the same double, so a written scene keeps its values exactly.
std::string num(double v) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    std::string text(buffer, result.ptr);
    // to_chars writes 193.0 as "193", which TOML would read as an integer, so ".0" is added.
    // "1e-05" has an 'e' and is a float already; the 'n' catches inf and nan, to which ".0" must
    // not be added.
    if (text.find_first_of(".en") == std::string::npos) {
        text += ".0";  // keep TOML's floats floats
    }
    return text;
}

std::string pair(double a, double b) {
    std::string text = "[";
    text += num(a);
    text += ", ";
    text += num(b);
    text += "]";
    return text;
}

// The two forms Reader::complex accepts: a bare number when there is no imaginary part, else [re,
// im].
std::string complexText(Complex c) {
    if (c.imag() == 0.0) {
        return num(c.real());
    }
    return pair(c.real(), c.imag());
}

}  // namespace

namespace {

// A TOML basic string: quotes and backslashes escaped, control characters as \uXXXX.
std::string quoted(const std::string& text) {
    std::string q = "\"";
    for (char c : text) {
        // The cast keeps the bytes of UTF-8 text, negative where char is signed, from being taken
        // for control characters; they are written as they are.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            char code[8];
            (void)std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned char>(c));
            q += code;
            continue;
        }
        // A backslash is also the separator in Windows paths, which would otherwise be read as
        // escapes.
        if (c == '"' || c == '\\') {
            q += '\\';
        }
        q += c;
    }
    return q + "\"";
}

void writeOptics(std::ostream& out, const Optics& o) {
    out << "[optics]\n"
        << "wavelength = " << num(o.wavelength) << "\n"
        << "na = " << num(o.na) << "\n"
        << "immersion_index = " << num(o.immersionIndex) << "\n"
        << "defocus = " << num(o.defocus) << "\n"
        << "polarization = \"" << polarizationName(o.polarization) << "\"\n";
    // Written only when it differs from a default Optics, which is what the reader starts from
    // when the key is absent.
    if (o.reduction != Optics{}.reduction) {
        out << "reduction = " << num(o.reduction) << "\n";
    }
    bool anyZernike = false;
    for (double c : o.zernike) {
        anyZernike = anyZernike || c != 0.0;
    }
    if (anyZernike) {
        out << "zernike = { ";
        bool first = true;
        for (int j = 1; j <= kZernikeTerms; ++j) {
            const double c = o.zernike[static_cast<std::size_t>(j - 1)];
            // Zero terms are left out, and if all are zero so is the whole key. Terms 5 and 9
            // alone give { Z5 = 0.02, Z9 = -0.01 }.
            if (c != 0.0) {
                out << (first ? "" : ", ") << "Z" << j << " = " << num(c);
                first = false;
            }
        }
        out << " }\n";
    }
    // Drops the zeros at the end but keeps those in between, because the position is the power:
    // {0, 0.01, 0, ...} becomes "[0.0, 0.01]". All zeros give "[]".
    auto axisList = [](const std::array<double, kAxisPolynomialTerms>& a) {
        std::size_t last = 0;
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (a[k] != 0.0) {
                last = k + 1;
            }
        }
        std::string text = "[";
        for (std::size_t k = 0; k < last; ++k) {
            if (k > 0) {
                text += ", ";
            }
            text += num(a[k]);
        }
        return text + "]";
    };
    const std::string ax = axisList(o.axisX);
    const std::string ay = axisList(o.axisY);
    // If one axis has coefficients both are written; the reader takes "[]" as a list without any.
    if (ax != "[]" || ay != "[]") {
        out << "axis_polynomial = { x = " << ax << ", y = " << ay << " }\n";
    }
}

// Writes just the keys readSource allows for the shape, since an extra one would be refused on
// reading.
void writeSource(std::ostream& out, const SourceSettings& s) {
    out << "\n[source]\nshape = \"" << sourceShapeName(s.shape) << "\"\n";
    switch (s.shape) {
        case SourceShape::Conventional:
            out << "sigma = " << num(s.sigma) << "\n";
            break;
        case SourceShape::Annular:
            out << "sigma_in = " << num(s.sigmaIn) << "\nsigma_out = " << num(s.sigmaOut) << "\n";
            break;
        case SourceShape::Pixels:
            // The note is a TOML comment, so the text has no file key, and readSource will ask for
            // one until it is filled in.
            if (s.map.file.empty()) {
                out << "# the pixel map is not written back: give file = \"...\"\n";
            } else {
                out << "file = " << quoted(s.map.file) << "\n";
            }
            break;
        default:
            out << "sigma_in = " << num(s.sigmaIn) << "\nsigma_out = " << num(s.sigmaOut)
                << "\nopening_angle = " << num(s.openingAngle) << "\nrotation = " << num(s.rotation)
                << "\n";
            break;
    }
    // Sampling goes before accuracy, and only one of the two is written, because the reader
    // refuses both together.
    if (s.sampling > 0) {
        out << "sampling = " << s.sampling << "\n";
    } else if (s.accuracy != SourceAccuracy::Default) {
        out << "accuracy = \"" << sourceAccuracyName(s.accuracy) << "\"\n";
    }
}

void writeMask(std::ostream& out, const Mask& m) {
    out << "\n[mask]\nperiod = " << pair(m.period.x, m.period.y)
        << "\nbackground = " << complexText(m.background) << "\n";
    // All keys of [mask] itself must be written before the first feature: in TOML, a key after
    // [[mask.rect]] would belong to that rectangle.
    if (m.overlap == OverlapRule::Sum) {
        out << "overlap = \"add\"\n";
    }
    for (const auto& f : m.features) {
        const Complex t = f->transmittance();
        if (const auto* r = dynamic_cast<const RectFeature*>(f.get())) {
            const auto b = r->footprint(m.period)->front();
            // A rectangle without area adds nothing to the mask, and interval would refuse it on
            // reading.
            if (b.x1 == b.x2 || b.y1 == b.y2) {
                continue;
            }
            // Swapping one pair of edges negates chi: fold the sign into (t - background).
            const bool negated = (b.x2 < b.x1) != (b.y2 < b.y1);
            // The feature adds chi * (t - background), so with chi negated the same field needs
            // background - (t - background). With background 0.5 and t = 1 that is 0. If both
            // pairs of edges are swapped, the signs cancel and t stays.
            const Complex tt = negated ? m.background - (t - m.background) : t;
            out << "\n[[mask.rect]]\nx = " << pair(std::min(b.x1, b.x2), std::max(b.x1, b.x2))
                << "\ny = " << pair(std::min(b.y1, b.y2), std::max(b.y1, b.y2))
                << "\nt = " << complexText(tt) << "\n";
        } else if (const auto* l = dynamic_cast<const LinesFeature*>(f.get())) {
            out << "\n[[mask.lines]]\npitch = " << num(l->pitch())
                << "\nwidth = " << num(l->width()) << "\norientation = \""
                << (l->orientation() == LineOrientation::Vertical ? "vertical" : "horizontal")
                << "\"\noffset = " << num(l->offset()) << "\nt = " << complexText(t) << "\n";
        } else if (const auto* h = dynamic_cast<const HolesFeature*>(f.get())) {
            out << "\n[[mask.holes]]\npitch = " << pair(h->pitch()[0], h->pitch()[1])
                << "\nsize = " << pair(h->size()[0], h->size()[1])
                << "\noffset = " << pair(h->offset()[0], h->offset()[1])
                << "\nt = " << complexText(t) << "\n";
        } else if (const auto* g = dynamic_cast<const LayoutFeature*>(f.get());
                   g != nullptr && g->origin()) {
            // The keys as given: the file relative to the scene's directory when it was, so the
            // written scene reads the same layout from beside the scene.
            const LayoutOrigin& o = *g->origin();
            // A background given in [mask.gds] needs no key here, as it already stands as the
            // mask's own. The period written above is the window's size, so the reader's
            // comparison of the two passes.
            out << "\n[mask.gds]\nfile = " << quoted(o.file) << "\n";
            if (!o.cell.empty()) {
                out << "cell = " << quoted(o.cell) << "\n";
            }
            out << "layer = " << o.layer << "\ndatatype = " << o.datatype << "\nwindow = ["
                << pair(o.window.x1, o.window.y1) << ", " << pair(o.window.x2, o.window.y2)
                << "]\nt = " << complexText(t) << "\n";
            if (o.bias != 0.0) {
                out << "bias = " << num(o.bias) << "\n";
            }
        } else if (const auto* p = dynamic_cast<const PixelMaskFeature*>(f.get());
                   p != nullptr && !p->file().empty()) {
            out << "\n[mask.image]\nfile = " << quoted(p->file())
                << "\npixel = " << pair(p->pixelX(), p->pixelY()) << "\n";
        } else if (f->kind() == "union") {
            continue;  // the reader unites overlapping features again
        } else {
            // Only a comment is left for such a feature: the text still parses, but the scene read
            // from it lacks the feature.
            out << "\n# a " << f->kind() << " feature: not expressible in this file\n";
        }
    }
}

void writeImage(std::ostream& out, const ImageSampling& img) {
    if (img.pixel || img.size) {
        out << "\n[image]\n";
        // If both are set the size is written, since the reader refuses the two together.
        if (img.size) {
            out << "size = [" << (*img.size)[0] << ", " << (*img.size)[1] << "]\n";
        } else {
            out << "pixel = " << num(*img.pixel) << "\n";
        }
    }
}

// [resist]: the Gaussian model's three keys, or the chemically amplified one's every parameter
// (its dose is the resist's dose; its threshold is unused and not written).
void writeResist(std::ostream& out, const Scene& scene) {
    if (!scene.resist && !scene.car) {
        return;
    }
    // A scene may hold `car` without `resist`; the dose is then that of a default model.
    const ResistModel r = scene.resist.value_or(ResistModel{});
    out << "\n[resist]\n";
    if (!scene.car) {
        out << "model = \"gaussian\"\nthreshold = " << num(r.threshold)
            << "\ndiffusion = " << num(r.diffusion) << "\ndose = " << num(r.dose) << "\n";
        return;
    }
    const CarSettings& c = *scene.car;
    // The keys here mirror the table in readResist; one left out would silently fall back to its
    // default on reading.
    out << "model = \"car\"\ndose = " << num(r.dose) << "\nexposure = " << num(c.exposure)
        << "\ndill_c = " << num(c.dillC) << "\nquencher = " << num(c.quencher)
        << "\nacid_diffusion = " << num(c.acidDiffusion)
        << "\nquencher_diffusion = " << num(c.quencherDiffusion)
        << "\nbake_time = " << num(c.bakeTime) << "\nneutralisation = " << num(c.neutralisation)
        << "\namplification = " << num(c.amplification) << "\nbake_steps = " << c.bakeSteps
        << "\nrmax = " << num(c.rmax) << "\nrmin = " << num(c.rmin) << "\nmack_n = " << num(c.mackN)
        << "\nmth = " << num(c.mth) << "\ndevelop_time = " << num(c.developTime)
        << "\nthickness = " << num(c.thickness) << "\nheight = " << num(c.height) << "\n";
}

void writeStack(std::ostream& out, const ResistStack& st) {
    out << "\n[stack]\n";
    // Depth, slices and average must come before the first [[stack.layer]], or TOML would count
    // them as keys of that layer. Depth and slices exclude each other in the reader, so only one
    // is written.
    if (st.depth) {
        out << "depth = " << num(*st.depth) << "\n";
    } else if (st.slices > 0) {
        out << "slices = " << st.slices << "\n"
            << "average = " << (st.average ? "true" : "false") << "\n";
    }
    // The index is written as plain n and k, even if it came from a named material. The written
    // scene thus does not depend on the material table or its wavelength limit.
    for (const stack::Layer& l : st.films.layers) {
        out << "\n[[stack.layer]]\nname = " << quoted(l.name)
            << "\nthickness = " << num(l.thickness) << "\nn = " << num(l.index.real())
            << "\nk = " << num(l.index.imag()) << "\n";
    }
    out << "\n[stack.substrate]\n";
    if (!st.films.substrateName.empty()) {
        out << "name = " << quoted(st.films.substrateName) << "\n";
    }
    out << "n = " << num(st.films.substrate.real())
        << "\nk = " << num(st.films.substrate.imag()) << "\n";
}

}  // namespace

// The inverse of parseScene for what the format can express. Each header entry must be a single
// line, since text after a newline would no longer be a comment. The warnings of a SceneFile are
// not part of the output.
std::string formatScene(const Scene& scene, const std::vector<std::string>& header) {
    std::ostringstream out;
    for (const std::string& h : header) {
        out << "# " << h << "\n";
    }
    writeOptics(out, scene.optics);
    writeSource(out, scene.source);
    writeMask(out, scene.mask);
    writeImage(out, scene.image);
    writeResist(out, scene);
    if (scene.stack) {
        writeStack(out, *scene.stack);
    }
    if (scene.kernels) {
        // The resolved path, so the written scene names the same folder from anywhere.
        out << "\n[kernels]\ndirectory = "
            << quoted(std::filesystem::absolute(scene.kernels->directory).string())
            << "\nreading = " << quoted(scene.kernels->reading) << "\n";
    }
    return out.str();
}

// These names must match the table in parsePolarization, or a written scene would not read back.
// The switch has no default, so a compiler can warn when a new enumerator is left out; the final
// return covers a value outside the enum.
const char* polarizationName(Polarization p) {
    switch (p) {
        case Polarization::Scalar:
            return "scalar";
        case Polarization::X:
            return "x";
        case Polarization::Y:
            return "y";
        case Polarization::TE:
            return "te";
        case Polarization::TM:
            return "tm";
        case Polarization::Unpolarized:
            return "unpolarized";
    }
    return "scalar";
}

// Kept in step with the shape names in readSource, for the same reason as the polarization names.
const char* sourceShapeName(SourceShape s) {
    switch (s) {
        case SourceShape::Conventional:
            return "conventional";
        case SourceShape::Annular:
            return "annular";
        case SourceShape::Dipole:
            return "dipole";
        case SourceShape::Quadrupole:
            return "quadrupole";
        case SourceShape::Quasar:
            return "quasar";
        case SourceShape::Pixels:
            return "pixels";
    }
    return "conventional";
}

}  // namespace aerial::imaging
