// The input table's cells as people see them. The positions, names, units, conversions, caps and
// clamps are the reader's own (input/input_layout.hpp); this adds only how values are written.
#pragma once

#include <string>

#include "engine/input/input_layout.hpp"

namespace aerial::tools {

// Shortest text that reads back as exactly `value` ("0.1", "128", "-0.244949", "nan", "inf").
std::string numberText(double value);

}  // namespace aerial::tools
