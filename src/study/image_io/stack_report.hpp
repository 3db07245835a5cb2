// `aerial stack`: what the film stack of a scene reflects and how the resist's absorption swings
// with its thickness (what an engineer uses to pick a BARC thickness), as text, JSON, CSV and a
// plot.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "physical/imaging/scene.hpp"
#include "physical/stack/film_stack.hpp"

namespace aerial::tools {

struct StackReportOptions {
    std::optional<double> from, to;  // swing range of the resist thickness, nm
    double step = 0.5;               // nm
    int angleSteps = 16;
};

struct StackReport {
    imaging::ResistStack stack;
    double wavelength = 0.0;
    double ambientIndex = 0.0;
    double na = 0.0;
    double normalReflectance = 0.0;  // R at normal incidence from the immersion medium
    double resistAbsorbed = 0.0;     // the share of the power the resist absorbs there
    std::vector<stack::AngleRow> angles;
    std::vector<stack::SwingPoint> swing;
    // Over the swing range: extremes of R and of the absorbed power. Over one swing period
    // centred on the scene's resist thickness: the extremes of R, and the swing ratio, the
    // spread of the absorbed power about a straight line fitted to it over its mean (the
    // relative change of the dose to clear that a thickness error brings; the line takes out the
    // slow growth of the bulk absorption).
    double periodReflectanceMin = 0.0, periodReflectanceMax = 0.0;
    double reflectanceMin = 0.0, reflectanceMax = 0.0;
    double absorbedMin = 0.0, absorbedMax = 0.0;
    double swingRatio = 0.0;
    double swingPeriod = 0.0;  // lambda / (2 n_resist), nm
};

// Throws std::invalid_argument when the scene has no [stack] or the range is bad. The default
// range is two swing periods either side of the scene's resist thickness.
StackReport stackReport(const imaging::Scene& scene, const StackReportOptions& options = {});

std::string stackText(const StackReport& report);
std::string stackJson(const StackReport& report);
std::string swingCsv(const StackReport& report);
std::string angleCsv(const StackReport& report);
// The swing curve as a gnuplot script (reflectance and absorbed power against thickness).
std::string swingPlotScript(const StackReport& report);

}  // namespace aerial::tools
