/*
 * Computes how a scene's film stack reflects light and how the resist's absorbed power swings with
 * its thickness, then renders the result. stackReport does all the solving and fills one
 * StackReport; the text, JSON, CSV and plot functions read that report and solve nothing again, so
 * their figures agree. Layer 0 is taken as the resist throughout. Two swing curves are computed: a
 * wide one, kept for output, and a fine one over about a single period, which is reduced to its
 * extremes of reflectance and the swing ratio.
 */
#include "study/image_io/stack_report.hpp"

#include "io/json/json.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "study/plotting/table_plots.hpp"

namespace aerial::tools {

StackReport stackReport(const imaging::Scene& scene, const StackReportOptions& options) {
    // Checked first, as everything below reads the stack. The film list must also hold at least
    // one layer, since its first is used as the resist.
    if (!scene.stack) {
        throw std::invalid_argument("no film stack: add [[stack.layer]] and [stack.substrate]");
    }
    StackReport r;
    r.stack = *scene.stack;
    r.wavelength = scene.optics.wavelength;
    r.ambientIndex = scene.optics.immersionIndex;
    r.na = scene.optics.na;
    // Refers to the report's own copy of the stack, not to the scene.
    const stack::FilmStack& films = r.stack.films;
    // At normal incidence S and P waves behave alike, so one solution is enough.
    const stack::StackSolution normal =
        stack::solve(films, r.ambientIndex, r.wavelength, 0.0, stack::Wave::S);
    r.normalReflectance = normal.reflectance;
    r.resistAbsorbed = stack::layerAbsorptance(normal, 0);
    // The largest sine in the immersion medium is NA over its index: 1.35 / 1.44 = 0.9375. The cap
    // at 1 holds the range to real angles when NA exceeds the index.
    r.angles =
        stack::reflectanceOverAngle(films, r.ambientIndex, r.wavelength,
                                    std::min(1.0, r.na / r.ambientIndex), options.angleSteps);
    const double d = films.layers.front().thickness;
    // One more period of thickness adds a full wavelength to the round trip through the resist: at
    // 193 nm and a real index of 1.7 it is 193 / 3.4 = 56.8 nm.
    r.swingPeriod = r.wavelength / (2.0 * films.layers.front().index.real());
    // Either end can be given alone. For d = 100 and a period of 56.8 the default start would be
    // -13.6, which is raised to 0, and the default end is 213.6.
    const double from = options.from.value_or(std::max(0.0, d - 2.0 * r.swingPeriod));
    const double to = options.to.value_or(d + 2.0 * r.swingPeriod);
    r.swing = stack::swingCurve(films, r.ambientIndex, r.wavelength, from, to, options.step);
    // Minima start at 1 and maxima at the struct's 0, the bounds of a share of the incident power,
    // so the first point replaces them. The extremes are those of the sampled points and depend on
    // the step.
    r.reflectanceMin = r.absorbedMin = 1.0;
    for (const stack::SwingPoint& p : r.swing) {
        r.reflectanceMin = std::min(r.reflectanceMin, p.reflectance);
        r.reflectanceMax = std::max(r.reflectanceMax, p.reflectance);
        r.absorbedMin = std::min(r.absorbedMin, p.absorbed);
        r.absorbedMax = std::max(r.absorbedMax, p.absorbed);
    }
    // The swing ratio over one period centred on the scene's thickness, where the slow growth
    // of the absorption with thickness is small beside the swing.
    const std::vector<stack::SwingPoint> period = stack::swingCurve(
        films, r.ambientIndex, r.wavelength, std::max(0.0, d - 0.5 * r.swingPeriod),
        d + 0.5 * r.swingPeriod, r.swingPeriod / 400.0);
    // A straight line fitted to the absorbed power over the period takes out the growth; the
    // ratio is the spread of what remains over the mean.
    const auto n = static_cast<double>(period.size());
    // Sums for a least-squares line of absorbed power a against thickness t: t, a, t squared and t
    // times a.
    double st = 0.0, sa = 0.0, stt = 0.0, sta = 0.0;
    r.periodReflectanceMin = 1.0;
    r.periodReflectanceMax = 0.0;
    for (const stack::SwingPoint& p : period) {
        st += p.thickness;
        sa += p.absorbed;
        stt += p.thickness * p.thickness;
        sta += p.thickness * p.absorbed;
        r.periodReflectanceMin = std::min(r.periodReflectanceMin, p.reflectance);
        r.periodReflectanceMax = std::max(r.periodReflectanceMax, p.reflectance);
    }
    // Zero when all the thicknesses are equal; the slope is then 0 and the intercept the mean. For
    // t = 1, 2, 3 and a = 0.1, 0.2, 0.4 it is 3 * 14 - 36 = 6, the slope (3 * 1.7 - 6 * 0.7) / 6 =
    // 0.15 and the intercept -0.067.
    const double denominator = n * stt - st * st;
    const double slope = denominator > 0.0 ? (n * sta - st * sa) / denominator : 0.0;
    const double intercept = (sa - slope * st) / n;
    // Residuals fall on both sides of zero, so the search starts from huge values instead of 0 and
    // 1. In the example above they are 0.017, -0.033 and 0.017, a spread of 0.05; over the mean of
    // 0.233 that gives a ratio of 0.21.
    double lo = 1e300;
    double hi = -1e300;
    for (const stack::SwingPoint& p : period) {
        const double rest = p.absorbed - (intercept + slope * p.thickness);
        lo = std::min(lo, rest);
        hi = std::max(hi, rest);
    }
    const double mean = sa / n;
    // A resist that absorbs nothing has a mean of 0 and gets a ratio of 0 instead of a division by
    // zero.
    r.swingRatio = mean > 0.0 ? (hi - lo) / mean : 0.0;
    return r;
}

namespace {

std::string fixed(double v, int digits) {
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(digits);
    s << v;
    return s.str();
}

std::string indexText(stack::Complex n) {
    return fixed(n.real(), 4) + " + " + fixed(n.imag(), 4) + "i";
}

}  // namespace

std::string stackText(const StackReport& r) {
    std::ostringstream out;
    out << "stack at " << legendNumber(r.wavelength) << " nm under immersion index "
        << legendNumber(r.ambientIndex) << ":\n";
    for (const stack::Layer& l : r.stack.films.layers) {
        out << "  " << l.name << ": " << legendNumber(l.thickness)
            << " nm, N = " << indexText(l.index) << "\n";
    }
    out << "  substrate"
        << (r.stack.films.substrateName.empty() ? "" : " (" + r.stack.films.substrateName + ")")
        << ": N = " << indexText(r.stack.films.substrate) << "\n";
    out << "normal reflectance " << fixed(r.normalReflectance, 6) << " (resist absorbs "
        << fixed(r.resistAbsorbed, 6) << ")\n";
    out << "reflectance over angle (in the immersion medium, up to NA " << legendNumber(r.na)
        << "):\n  angle_deg  sin      R_s       R_p\n";
    for (const stack::AngleRow& a : r.angles) {
        out << "  " << fixed(a.angleDegrees, 2) << "  " << fixed(a.sine, 4) << "  "
            << fixed(a.rs, 6) << "  " << fixed(a.rp, 6) << "\n";
    }
    // Needs at least one swing point and one layer, as front and back of an empty vector are
    // undefined.
    out << "swing over resist thickness " << legendNumber(r.swing.front().thickness) << " .. "
        << legendNumber(r.swing.back().thickness)
        << " nm (period lambda/(2n) = " << fixed(r.swingPeriod, 2) << " nm): R "
        << fixed(r.reflectanceMin, 6) << " .. " << fixed(r.reflectanceMax, 6) << ", absorbed "
        << fixed(r.absorbedMin, 6) << " .. " << fixed(r.absorbedMax, 6)
        << "\nover one period about " << legendNumber(r.stack.films.layers.front().thickness)
        << " nm: R " << fixed(r.periodReflectanceMin, 6) << " .. "
        << fixed(r.periodReflectanceMax, 6) << ", swing ratio of the absorbed power "
        << fixed(r.swingRatio, 4) << "\n";
    return out.str();
}

std::string stackJson(const StackReport& r) {
    json::Json j;
    j["normal_reflectance"] = r.normalReflectance;
    j["resist_absorbed"] = r.resistAbsorbed;
    j["wavelength"] = r.wavelength;
    j["immersion_index"] = r.ambientIndex;
    j["na"] = r.na;
    json::Json layers = json::Json::array();
    for (const stack::Layer& l : r.stack.films.layers) {
        // JSON has no complex numbers, so an index is split into its real part n and imaginary
        // part k.
        layers.push_back({{"name", l.name},
                          {"thickness", l.thickness},
                          {"n", l.index.real()},
                          {"k", l.index.imag()}});
    }
    j["layers"] = layers;
    j["substrate"] = {{"name", r.stack.films.substrateName},
                      {"n", r.stack.films.substrate.real()},
                      {"k", r.stack.films.substrate.imag()}};
    json::Json angles = json::Json::array();
    for (const stack::AngleRow& a : r.angles) {
        angles.push_back(
            {{"angle_deg", a.angleDegrees}, {"sin", a.sine}, {"R_s", a.rs}, {"R_p", a.rp}});
    }
    j["angles"] = angles;
    json::Json swing;
    swing["period"] = r.swingPeriod;
    swing["reflectance_min"] = r.reflectanceMin;
    swing["reflectance_max"] = r.reflectanceMax;
    swing["absorbed_min"] = r.absorbedMin;
    swing["absorbed_max"] = r.absorbedMax;
    swing["period_reflectance_min"] = r.periodReflectanceMin;
    swing["period_reflectance_max"] = r.periodReflectanceMax;
    swing["swing_ratio"] = r.swingRatio;
    // Parallel arrays: entry i of thickness, reflectance and absorbed belongs to the same swing
    // point, so they must be filled together.
    std::vector<double> t, refl, abs;
    for (const stack::SwingPoint& p : r.swing) {
        t.push_back(p.thickness);
        refl.push_back(p.reflectance);
        abs.push_back(p.absorbed);
    }
    swing["thickness"] = t;
    swing["reflectance"] = refl;
    swing["absorbed"] = abs;
    j["swing"] = swing;
    return json::text(j);
}

std::string swingCsv(const StackReport& r) {
    std::ostringstream out;
    out << "thickness_nm,reflectance,absorbed_in_resist\n";
    // 17 significant digits let a reader recover the exact doubles.
    out.precision(17);
    for (const stack::SwingPoint& p : r.swing) {
        out << p.thickness << "," << p.reflectance << "," << p.absorbed << "\n";
    }
    return out.str();
}

std::string angleCsv(const StackReport& r) {
    std::ostringstream out;
    out << "angle_deg,sin,R_s,R_p\n";
    out.precision(17);
    for (const stack::AngleRow& a : r.angles) {
        out << a.angleDegrees << "," << a.sine << "," << a.rs << "," << a.rp << "\n";
    }
    return out.str();
}

std::string swingPlotScript(const StackReport& r) {
    Curve reflectance{"reflectance from the immersion medium", {}, {}, false};
    Curve absorbed{"power absorbed in the resist", {}, {}, true};
    for (const stack::SwingPoint& p : r.swing) {
        reflectance.x.push_back(p.thickness);
        reflectance.y.push_back(p.reflectance);
        absorbed.x.push_back(p.thickness);
        absorbed.y.push_back(p.absorbed);
    }
    CurvesOptions o;
    o.title = "Swing curve";
    // Names are joined in the stack's order, resist first, with the substrate added in the
    // subtitle.
    std::string layers;
    for (const stack::Layer& l : r.stack.films.layers) {
        layers += (layers.empty() ? "" : " / ") + l.name;
    }
    // The ratio comes from the single-period window, while the curves show the whole swing range,
    // so it cannot be read off their extremes.
    o.subtitle = layers + " / substrate, " + legendNumber(r.wavelength) + " nm, swing ratio " +
                 fixed(r.swingRatio, 3);
    o.xLabel = "resist thickness (nm)";
    o.yLabel = "share of the incident power";
    o.points = false;
    return curvesScript({reflectance, absorbed}, o);
}

}  // namespace aerial::tools
