// The layout a command is given, in any of the forms users have: GDSII, the contest's text
// (.glp), or OASIS, which is read through KLayout in batch mode when KLayout is installed.
#pragma once

#include <string>

#include "physical/layout/gds_library.hpp"

namespace aerial::tools {

// OASIS by its extension (.oas, any case) or by its first bytes ("%SEMI-OASIS\r\n").
bool isOasisLayout(const std::string& path);

// The program that converts OASIS: `klayout` found in PATH; "" when there is none.
std::string findKlayout();

// Reads the layout at `path`. OASIS is converted to GDSII by `klayout -b -r SCRIPT` (the paths
// passed as -rd variables in the argument list, no shell) in a private temporary directory that
// is removed afterwards, then read as GDSII; everything else goes to layout::readLayoutFile.
// Throws layout::GdsError (at byte 0 for a conversion that fails, with KLayout's reason, and when
// KLayout is not installed, naming the package).
layout::GdsLibrary readLayoutInput(const std::string& path);

}  // namespace aerial::tools
