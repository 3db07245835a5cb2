// The engine's fixed file names and the handshake codes of flag.txt: the one place they are
// spelled, for the engine, the toolbox and the tests.
#pragma once

namespace aerial {

inline constexpr const char* kFlagFileName = "flag.txt";
inline constexpr const char* kInputFileName = "IN_FM.txt";
inline constexpr const char* kAmplitudeFileName = "OUT_MR.xls";
inline constexpr const char* kPhaseFileName = "OUT_MI.xls";
inline constexpr const char* kIntensityFileName = "OUT_M.xls";

// The three result tables in the order a run writes them.
inline constexpr const char* kTableFileNames[3] = {kAmplitudeFileName, kPhaseFileName,
                                                   kIntensityFileName};

// Handshake codes: the first byte of flag.txt.
inline constexpr char kCodeIdle = '0';
inline constexpr char kCodeRunRequest = '1';
inline constexpr char kCodeRunFinished = '2';
inline constexpr char kCodeResetRequest = '3';
inline constexpr char kCodeEndRequest = 'Z';

}  // namespace aerial
