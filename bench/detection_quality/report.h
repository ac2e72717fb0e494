// The bench's table: one row per track and detector, the summary per kind of
// track, and the goals the driver's detection is held to.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/detection_quality/corpus.h"
#include "bench/detection_quality/scoring.h"

namespace tavrel::bench {

// The detector rows are named by.
inline constexpr const char* kProjectDetector = "tavrel";
inline constexpr const char* kAubioHfc = "aubio hfc";
inline constexpr const char* kAubioComplex = "aubio complex";

struct Row {
    std::string pair;  // training pair, "HandClap white-45"
    std::string track;
    TrackKind kind = TrackKind::Taps;
    double levelDb = 0.0;
    std::string detector;
    Score score;
    std::optional<double> microsPerBlock;
    // Anything that makes the row doubtful (training failed, paths disagree).
    std::string note;
};

void printRowHeader(std::FILE* out);
void printRow(std::FILE* out, const Row& row);

// Tab-separated, one line per row, with a header line.
bool writeRows(const std::string& path, const std::vector<Row>& rows);

// The summary per kind of track and level, pooled over the pairs, per detector.
void printSummary(std::FILE* out, const std::vector<Row>& rows);

struct GoalResult {
    std::string goal;
    std::string measured;
    bool met = false;
};

// The project's rows against the goals: F and false presses hold for every
// row (the worst one is shown), latency over all hits pooled (judged only
// once half the taps at 0 and -10 dB are hit), cost against aubio hfc's in
// the same run.
std::vector<GoalResult> checkGoals(const std::vector<Row>& rows);
void printGoals(std::FILE* out, const std::vector<GoalResult>& goals, bool defaults);

}  // namespace tavrel::bench
