/*
 * Writes tables with the engine's own writer, or builds a small one as text, and reads both back
 * through the result table reader. The round trip uses a 3 x 3 run whose cells differ by row and
 * column, so that a swapped index shows. The hand-built 2 x 2 table is the base for the rest: the
 * accepting tests change its line ends or one value, and the refusing test damages one spot per
 * case and looks for part of the TableFormatError message.
 */
#include "study/analysis/result_table_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "analysis/analysis_support.hpp"

namespace aerial::tools {
namespace {

using testing::TempDir;
using testing::withCrLf;

// Written as hex escapes so that the bytes stay the same whatever encoding the source is saved in.
// The reader refuses a table whose first line differs.
const std::string kIntensityTitle =
    "\x93\x8A\x89\x65\x91\x9C\x8C\xF5\x8B\xAD\x93\x78\x95\xAA\x95\x7A\x49\x49\x5B\x69\x5D\x5B"
    "\x6A\x5D";
const std::string kAmplitudeTitle =
    "\x83\x74\x81\x5B\x83\x8A\x83\x47\x95\xCF\x8A\xB7\x8C\xE3\x82\xCC\x94\x67\x93\xAE\x90\x55"
    "\x95\x9D";

// A 2 x 2 intensity table as the engine writes it: [j][i] = 1 + j + 10 i.
std::string twoByTwo(const std::string& title = kIntensityTitle) {
    // The label line starts with an empty corner cell, each label or data line closes with a tab,
    // and an empty line ends the table. Several tests edit these exact digits and tabs by text
    // search, so a change here can move or lose their match.
    return withCrLf(title +
                    "\n"
                    "\t-0.500000\t0.000000\t\n"
                    "-0.500000\t1.000000\t2.000000\t\n"
                    "0.000000\t11.000000\t12.000000\t\n"
                    "\n");
}

// Every kind the engine writes reads back with its kind, axis and the [j][i] orientation.
TEST(ResultTableReader, ReadsWhatTheEngineWrites) {
    TempDir dir;
    testing::RunData s;
    s.params.gridSize = 3;
    s.params.pitch = 0.5;
    // The spectrum step comes out as 1.5 / (3 * 0.5) = 1, a value that survives decimal text, so
    // the axis can be compared exactly.
    s.params.wavelength = 1.5;
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            // Asymmetric in j and i: [1][2] has amplitude sqrt(4 + 4), while the transposed [2][1]
            // would give sqrt(9 + 1). The real part is at least 1, so the phase is defined in each
            // cell.
            s.spectrum.re[j][i] = 1.0 + j;
            s.spectrum.im[j][i] = i;
            s.image[j][i] = j + 10.0 * i;
        }
    }
    for (const ResultTableLayout* layout : kResultTables) {
        s.writeTable(*layout, dir.path().string());
    }

    const ResultTable m = readResultTable(dir.file("OUT_M.xls"));
    EXPECT_EQ(m.kind, TableKind::Intensity);
    ASSERT_EQ(m.size, 3);
    EXPECT_EQ(m.axis, (std::vector<double>{-0.5, 0.0, 0.5}));
    EXPECT_EQ(m.value(2, 1), 12.0);  // position 2 of data line 1 is II[2][1]

    const ResultTable mr = readResultTable(dir.file("OUT_MR.xls"));
    EXPECT_EQ(mr.kind, TableKind::SpectrumAmplitude);
    EXPECT_EQ(mr.axis, (std::vector<double>{-1.0, 0.0, 1.0}));  // wavelength / (N pitch)
    EXPECT_NEAR(mr.value(1, 2), std::sqrt(8.0), 1e-6);

    const ResultTable mi = readResultTable(dir.file("OUT_MI.xls"));
    EXPECT_EQ(mi.kind, TableKind::SpectrumPhase);
    EXPECT_NEAR(mi.value(0, 1), std::atan(1.0), 1e-6);
}

TEST(ResultTableReader, AcceptsLfAndTheEdgeSizes) {
    EXPECT_EQ(parseResultTable(twoByTwo()).value(1, 0), 2.0);
    std::string lf = twoByTwo();
    for (std::size_t at; (at = lf.find('\r')) != std::string::npos;) {
        lf.erase(at, 1);
    }
    EXPECT_EQ(parseResultTable(lf).value(0, 1), 11.0);
    // N = 0: the title, a line holding a tab, the empty line.
    EXPECT_EQ(parseResultTable(withCrLf(kIntensityTitle + "\n\t\n\n")).size, 0);
    // Values that are not finite keep their printf spelling.
    std::string nan = twoByTwo();
    nan.replace(nan.find("2.000000"), 8, "-nan");
    EXPECT_TRUE(std::isnan(parseResultTable(nan).value(1, 0)));
}

TEST(ResultTableReader, RefusesBrokenTables) {
    const std::string good = twoByTwo();
    // Changes the first match only. The text must occur in the table, since replace throws
    // std::out_of_range when find returns npos.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string bytes = good;
        bytes.replace(bytes.find(from), from.size(), to);
        return bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {"empty", "", "empty file"},
        {"other title", replaced(kIntensityTitle, "some other text"), "line 1: title"},
        {"title only", withCrLf(kIntensityTitle + "\n"), "line 2"},
        {"corner cell", replaced("\t-0.500000\t0.000000", "x\t-0.500000\t0.000000"),
         "line 2: the corner"},
        {"not a number", replaced("11.000000", "1l.000000"), "line 4: '1l.000000' is not"},
        {"no closing tab", replaced("12.000000\t", "12.000000"), "line 4: does not end"},
        {"short line", replaced("1.000000\t2.000000\t", "1.000000\t"), "line 3: 1 values"},
        {"label", replaced("0.000000\t11", "0.250000\t11"), "line 4: line label"},
        {"truncated", good.substr(0, good.find("0.000000\t11")), "line 3: the table ends here"},
        {"no empty line", good.substr(0, good.size() - 2), "line 4: the table ends here"},
        {"no last line end", good.substr(0, good.size() - 1), "line 5: expected the empty"},
        {"extra line", good + "junk\r\n", "line 5: expected the empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            parseResultTable(c.bytes);
            // Records the failure without throwing, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const TableFormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    try {
        readResultTable("/nonexistent/OUT_M.xls");
        ADD_FAILURE() << "accepted";
    } catch (const TableFormatError& e) {
        EXPECT_EQ(std::string(e.what()), "/nonexistent/OUT_M.xls: no such file");
    }
    // A device never ends and a FIFO may never open: refused, not read.
    for (const char* special : {"/dev/zero", "/dev/null"}) {
        try {
            readResultTable(special);
            ADD_FAILURE() << "accepted " << special;
        } catch (const TableFormatError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string(special) + ": not a regular file (a device): not read");
        }
    }
}

}  // namespace
}  // namespace aerial::tools
