// Text from files (cell texts, messages that quote them) on its way to a terminal.
#pragma once

#include <string>
#include <string_view>

namespace aerial::tools {

// Bytes below 0x20 and 0x7F as \xHH, so that a cell or a message cannot move the cursor, clear
// the screen or retitle the window; every other byte as it is.
std::string terminalText(std::string_view text);

}  // namespace aerial::tools
