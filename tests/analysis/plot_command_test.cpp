// aerial plot end to end: real gnuplot, real PNG and SVG files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include "analysis/analysis_support.hpp"

namespace aerial::testing {
namespace {

// The three tables of one small synthetic run, written by the engine's writer, and an input
// table beside them so that the title can name the parameters.
void writeAllTables(const TempDir& dir) {
    RunData s;
    s.params.gridSize = 16;
    s.params.pitch = 0.05;
    s.params.wavelength = 0.193;
    // The first index j runs along x and the second, i, along y. Sample 8 is the origin, so both
    // coordinates run from -0.4 to 0.35: the cuts y=0 and x=0.1 lie on the grid, y=7 does not.
    for (int j = 0; j < 16; ++j) {
        for (int i = 0; i < 16; ++i) {
            const double x = (j - 8) * 0.05;
            const double y = (i - 8) * 0.05;
            s.spectrum.re[j][i] = std::cos(3.0 * x) * std::exp(-y * y);
            s.spectrum.im[j][i] = std::sin(2.0 * y);
            // A dark spot on a bright field, 0.1 at the origin and almost 1 at the corners, so the
            // contour levels 0.3 and 0.6 and the threshold 0.5 are all crossed.
            s.image[j][i] = 1.0 - 0.9 * std::exp(-(x * x + y * y) / 0.02);
        }
    }
    for (const ResultTableLayout* layout : kResultTables) {
        s.writeTable(*layout, dir.path().string());
    }
    // There is no defocus line here, yet the plot title is expected to show defocus = 0. The
    // failure test also passes this file as something that is not a table.
    writeBytes(dir.file("IN_FM.txt"),
               "t\n\nN\t\t16\npitch\t\t0.05\nlambda\t\t0.193\nna\t\t0.85\nsigma\t\t0.5\n");
}

// Checks the signature and the start of the first chunk, not the image data. width and height are
// written only when the result is true.
bool isPng(const std::string& bytes, unsigned& width, unsigned& height) {
    // 24 bytes reach to the end of the height, so both reads below stay inside the string. The
    // second pattern starts with zero bytes and needs its explicit length; as a plain C string it
    // would be empty.
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        bytes.compare(8, 8, std::string("\0\0\0\x0dIHDR", 8)) != 0) {
        return false;
    }
    const auto be32 = [&](std::size_t at) {
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // Most significant byte first: 00 00 03 20 gives 3 * 256 + 32 = 800. Without the cast,
            // a byte of 0x80 or more would be sign-extended where char is signed and fill the
            // upper bits of v.
            v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
        }
        return v;
    };
    width = be32(16);
    height = be32(20);
    return true;
}

// A small well-formedness check of XML: every element closed in order, attributes quoted.
// Returns the root element's name and attributes, or an empty name when the text is not XML.
struct XmlRoot {
    std::string name;
    std::map<std::string, std::string> attributes;
};

// Walks from one '<' to the next and ignores the text between. The stack holds the elements not
// yet closed: with a self-closing b inside a, it holds a, stays so over b, and empties at the
// closing tag of a. Failures return a blank XmlRoot.
XmlRoot parseXmlRoot(const std::string& text) {
    XmlRoot root;
    std::vector<std::string> open;
    std::size_t at = 0;
    bool rootDone = false;
    while ((at = text.find('<', at)) != std::string::npos) {
        const auto skipTo = [&](const char* end) {
            const std::size_t e = text.find(end, at);
            if (e == std::string::npos) {
                return false;
            }
            at = e + std::strlen(end);
            return true;
        };
        // Comments and CDATA sections come before the general case further down, which ends at the
        // first '>', because both may contain a '>' of their own.
        if (text.compare(at, 4, "<!--") == 0) {
            if (!skipTo("-->"))
                return {};
            continue;
        }
        if (text.compare(at, 9, "<![CDATA[") == 0) {
            if (!skipTo("]]>"))
                return {};
            continue;
        }
        if (text.compare(at, 2, "<?") == 0 || text.compare(at, 2, "<!") == 0) {
            if (!skipTo(">"))
                return {};
            continue;
        }
        const bool closing = text.compare(at, 2, "</") == 0;
        std::size_t p = at + (closing ? 2 : 1);
        const std::size_t nameEnd = text.find_first_of(" \t\r\n/>", p);
        if (nameEnd == std::string::npos || nameEnd == p)
            return {};
        const std::string name = text.substr(p, nameEnd - p);
        p = nameEnd;
        std::map<std::string, std::string> attributes;
        bool selfClosing = false;
        while (true) {
            p = text.find_first_not_of(" \t\r\n", p);
            if (p == std::string::npos)
                return {};
            if (text[p] == '>')
                break;
            // Either way out of the loop leaves p on the '>', so the scan resumes right after the
            // tag.
            if (text.compare(p, 2, "/>") == 0) {
                selfClosing = true;
                ++p;
                break;
            }
            if (closing)
                return {};
            const std::size_t eq = text.find('=', p);
            if (eq == std::string::npos)
                return {};
            std::string attr = text.substr(p, eq - p);
            attr.erase(attr.find_last_not_of(" \t\r\n") + 1);
            const std::size_t q = text.find_first_not_of(" \t\r\n", eq + 1);
            if (q == std::string::npos || (text[q] != '"' && text[q] != '\''))
                return {};
            // The value ends at the same kind of quote that began it, so it may contain the other
            // kind, and a '>' too.
            const std::size_t qe = text.find(text[q], q + 1);
            if (qe == std::string::npos)
                return {};
            attributes[attr] = text.substr(q + 1, qe - q - 1);
            p = qe + 1;
        }
        at = p + 1;
        if (closing) {
            if (open.empty() || open.back() != name)
                return {};
            open.pop_back();
            rootDone = open.empty();
            continue;
        }
        if (open.empty()) {
            if (rootDone || !root.name.empty())
                return {};  // a second root
            root.name = name;
            root.attributes = attributes;
        }
        // A self-closing element is not pushed, since no closing tag will pop it; when it is the
        // root, the document's one element is complete here.
        if (!selfClosing) {
            open.push_back(name);
        } else if (open.empty()) {
            rootDone = true;
        }
    }
    if (!open.empty())
        return {};
    return root;
}

// Each option set is drawn once as PNG and once as SVG. Only the SVG runs pass a size, so the PNG
// runs check the default one.
TEST(PlotCommand, EveryTableKindAsPngAndSvg) {
    TempDir dir;
    writeAllTables(dir);
    struct Case {
        std::string table;
        std::vector<std::string> extra;
    };
    const Case cases[] = {
        {"OUT_M.xls", {}},
        {"OUT_M.xls", {"--contour", "0.3,0.6"}},
        {"OUT_M.xls", {"--cut", "y=0", "--threshold", "0.5"}},
        {"OUT_M.xls", {"--cut", "x=0.1"}},
        {"OUT_MR.xls", {"--log"}},
        {"OUT_MI.xls", {"--range", "0.5"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const bool svg : {false, true}) {
            const std::string out =
                dir.file("plot" + std::to_string(n++) + (svg ? ".svg" : ".png"));
            std::vector<std::string> args = {"plot", dir.file(c.table), "-o", out};
            if (svg) {
                args.insert(args.end(), {"--size", "640x480"});
            }
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            SCOPED_TRACE(out + " " + c.table);
            const CommandResult r = runAerial(args);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string bytes = readBytes(out).value_or("");
            if (svg) {
                // Not const, because operator[] adds a missing attribute as an empty string, which
                // then fails its comparison.
                XmlRoot root = parseXmlRoot(bytes);
                EXPECT_EQ(root.name, "svg");
                EXPECT_EQ(root.attributes["width"], "640");
                EXPECT_EQ(root.attributes["height"], "480");
                EXPECT_EQ(root.attributes["xmlns"], "http://www.w3.org/2000/svg");
                // Refusing half of the text shows that the checker would notice a truncated file.
                EXPECT_EQ(parseXmlRoot(bytes.substr(0, bytes.size() / 2)).name, "");  // unclosed
                // The title names the table's kind and, from IN_FM.txt, the parameters.
                EXPECT_NE(bytes.find(c.table == "OUT_M.xls"    ? "Intensity"
                                     : c.table == "OUT_MR.xls" ? "Spectrum amplitude"
                                                               : "Spectrum phase"),
                          std::string::npos);
                // The two escaped bytes are the Greek small sigma in UTF-8.
                EXPECT_NE(
                    bytes.find("NA = 0.85  \xCF\x83 = 0.5  defocus = 0  N = 16  pitch = 0.05"),
                    std::string::npos);
            } else {
                unsigned width = 0;
                unsigned height = 0;
                ASSERT_TRUE(isPng(bytes, width, height));
                EXPECT_EQ(width, 800u);  // the stated default size
                EXPECT_EQ(height, 600u);
            }
        }
    }
    // The default output name: beside the table.
    ASSERT_EQ(runAerial({"plot", dir.file("OUT_MR.xls")}).status, 0);
    unsigned width = 0;
    unsigned height = 0;
    EXPECT_TRUE(isPng(readBytes(dir.file("OUT_MR.png")).value_or(""), width, height));
}

// Each case must exit with a nonzero status, print its message on one line and leave keep.png as
// it was, even where the output name is another file.
TEST(PlotCommand, FailuresAreClearAndKeepEarlierImages) {
    TempDir dir;
    writeAllTables(dir);
    const std::string image = dir.file("keep.png");
    writeBytes(image, "earlier image");
    struct Case {
        std::vector<std::string> args;
        std::string env;
        const char* message;
    };
    const Case cases[] = {
        {{dir.file("OUT_M.xls"), "-o", image},
         "/nonexistent/gnuplot",
         "cannot run gnuplot '/nonexistent/gnuplot': No such file or directory (install "
         "gnuplot-nox"},
        {{dir.file("OUT_M.xls"), "-o", image}, "false", "gnuplot 'false' failed"},
        {{dir.file("OUT_M.xls"), "-o", dir.file("x.gif")}, "", "unknown image format"},
        {{dir.file("OUT_MR.xls"), "-o", image, "--contour", "1"},
         "",
         "--contour and --threshold need the intensity table"},
        {{dir.file("OUT_M.xls"), "-o", image, "--cut", "y=7"}, "", "lies outside the grid"},
        {{dir.file("IN_FM.txt"), "-o", image}, "", "IN_FM.txt: line 1: title"},
        {{dir.file("OUT_M.xls"), "-o", image, "--size", "big"}, "", "is not WIDTHxHEIGHT"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"plot"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Declared outside the if so that the setting still holds while the command runs; it ends
        // with this pass of the loop.
        std::optional<ScopedEnv> env;
        if (!c.env.empty()) {
            env.emplace("AERIAL_GNUPLOT", c.env);
        }
        const CommandResult r = runAerial(args);
        SCOPED_TRACE(c.message);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The first line end is also the last character, so the error is exactly one line. With an
        // empty err both sides equal npos, but then the message check above has already failed.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(readBytes(image), "earlier image");
    }
}

}  // namespace
}  // namespace aerial::testing
