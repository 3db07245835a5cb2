// gnuplot scripts of a process window: the exposure-defocus window and the Bossung curves.
#pragma once

#include <optional>
#include <string>

#include "study/analysis/process_window.hpp"

namespace aerial::tools {

struct WindowPlotOptions {
    std::string title;
    std::string subtitle;
    std::string focusLabel = "focus";
    std::string cdLabel = "CD";
    std::optional<Window> atLatitude;  // drawn as rectangles with their labels
    std::string atLatitudeLabel;
    std::optional<Window> atDepthOfFocus;
    std::string atDepthOfFocusLabel;
};

// Dose against focus: the in-tolerance dose range's edges, the sampled points in and out of
// tolerance, and the windows.
std::string exposureDefocusScript(const ProcessWindow& window, const WindowPlotOptions& options);

// CD against focus, one colour per dose: the sampled CDs as points, the fits as lines, the
// target and the tolerance band dashed.
std::string bossungScript(const ProcessWindow& window, const WindowPlotOptions& options);

}  // namespace aerial::tools
