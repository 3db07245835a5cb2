#include "study/image_io/layout_input.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "io/files/file_io.hpp"
#include "physical/layout/gds_reader.hpp"
#include "physical/layout/glp_reader.hpp"
#include "study/support/child_process.hpp"

namespace aerial::tools {

namespace {

constexpr std::string_view kOasisMagic = "%SEMI-OASIS\r\n";

// Reads `source` with KLayout's own reader and writes it as GDSII to `target`, both given as
// variables (-rd), so no path is ever parsed as code or by a shell. Timestamps are left out so
// the same OASIS gives the same GDSII bytes.
constexpr std::string_view kConvertScript = R"(import pya
layout = pya.Layout()
layout.read(source)
options = pya.SaveLayoutOptions()
options.format = "GDS2"
options.gds2_write_timestamps = False
layout.write(target, options)
)";

// KLayout's reason from its log: the first "ERROR: ..." line without the method it names.
std::string klayoutReason(const std::string& log) {
    std::istringstream lines(log);
    std::string line;
    std::string last;
    while (std::getline(lines, line)) {
        const std::size_t at = line.find("ERROR: ");
        if (at != std::string::npos) {
            std::string reason = line.substr(at + 7);
            const std::size_t in = reason.rfind(" in Layout.");
            return in == std::string::npos ? reason : reason.substr(0, in);
        }
        if (!line.empty()) {
            last = line;
        }
    }
    return last.empty() ? "no message" : last;
}

}  // namespace

bool isOasisLayout(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".oas") {
        return true;
    }
    try {
        GuardedInput in(path, std::size_t{1} << 40);
        std::string head(kOasisMagic.size(), '\0');
        std::size_t got = 0;
        while (got < head.size()) {
            const std::size_t n = in.read(head.data() + got, head.size() - got);
            if (n == 0) {
                return false;
            }
            got += n;
        }
        return head == kOasisMagic;
    } catch (const FileError&) {
        return false;  // the reader that follows says what is wrong with the file
    }
}

std::string findKlayout() {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path ? path : "");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        std::string candidate = (directory.empty() ? "." : directory) + "/klayout";
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

layout::GdsLibrary readLayoutInput(const std::string& path) {
    if (!isOasisLayout(path)) {
        return layout::readLayoutFile(path);
    }
    {
        // The one guarded open first: a FIFO, a device, a missing file or one larger than any
        // layout read here is refused, in the reader's words, before KLayout is started (a
        // 4 GiB sparse file kept KLayout busy for 49 s at 368 MB).
        try {
            GuardedInput check(path, layout::kMaxLayoutFileBytes);
        } catch (const FileError& e) {
            throw layout::GdsError(0, "", e.problem());
        }
    }
    const std::string klayout = findKlayout();
    if (klayout.empty()) {
        throw layout::GdsError(0, "",
                               "an OASIS layout is read through KLayout, which is not installed "
                               "(install the Debian package klayout, or convert the file to GDSII)");
    }
    const TemporaryDirectory work("aerial-oasis");
    const std::string script = work.file("convert.py");
    const std::string gds = work.file("layout.gds");
    const std::string log = work.file("klayout.log");
    replaceFile(script, kConvertScript);
    std::error_code error;
    const std::string source = std::filesystem::absolute(path, error).string();
    ProcessOptions options;
    options.workingDirectory = work.path();
    options.quiet = false;
    options.outputPath = log;
    int status = -1;
    try {
        ChildProcess child(klayout, {"-b", "-r", script, "-rd", "source=" + source, "-rd",
                                     "target=" + gds},
                           options);
        status = child.wait();
    } catch (const std::runtime_error& e) {
        throw layout::GdsError(0, "", std::string("KLayout: ") + e.what());
    }
    if (status != 0 || !std::filesystem::is_regular_file(gds, error)) {
        std::string text;
        try {
            text = readWholeFile(log, std::size_t{1} << 20);
        } catch (const FileError&) {
        }
        throw layout::GdsError(0, "", "KLayout could not read it as OASIS: " + klayoutReason(text));
    }
    return layout::readGdsFile(gds);
}

}  // namespace aerial::tools
