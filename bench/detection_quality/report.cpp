/*
 * Turns scored benchmark rows into four outputs: a per-row console table, a tab-separated file, a
 * summary pooled by detector and condition, and pass/fail goal checks. Pool is the shared
 * accumulator. The summary and the goal checks both add rows into it and then read pooled F, false
 * presses per minute, latencies and mean per-block cost from its sums, so pooled figures are never
 * averages of per-row figures. Missing optional values print as "-" through number().
 */
#include "bench/detection_quality/report.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <numeric>
#include <tuple>

namespace tavrel::bench {

namespace {

// An absent value prints "-" so table columns stay filled; the format is applied to the value
// only.
std::string number(std::optional<double> value, const char* format = "%.2f") {
    if (!value) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, format, *value);
    return text;
}

bool isPositive(TrackKind kind) {
    return kind == TrackKind::Taps || kind == TrackKind::TapsWithSpeech;
}

// What rows are pooled under in the summary.
std::string condition(const Row& row) {
    // Positive kinds are split by level. For example, -10 gives "Taps -10dB" and 6 gives " +6dB"
    // after the name. Zero is written " 0dB" rather than the "+0dB" that %+ would give. Negative
    // kinds pool across all levels.
    std::string text = trackKindName(row.kind);
    if (isPositive(row.kind)) {
        char level[16];
        std::snprintf(level, sizeof level, " %+.0fdB", row.levelDb);
        text += row.levelDb == 0.0 ? std::string(" 0dB") : std::string(level);
    }
    return text;
}

struct Pool {
    std::size_t rows = 0;
    std::size_t taps = 0;
    std::size_t presses = 0;
    std::size_t hits = 0;
    std::size_t startPresses = 0;
    double minutes = 0.0;
    std::optional<double> worstF;
    double worstFalsePerMinute = 0.0;
    std::vector<double> latencies;
    double micros = 0.0;
    std::size_t timedRows = 0;

    void add(const Row& row) {
        ++rows;
        taps += row.score.taps;
        presses += row.score.presses;
        hits += row.score.hits;
        startPresses += row.score.startPresses;
        // Each row counts as one full track of kTrackSeconds, whatever it contains.
        minutes += kTrackSeconds / 60.0;
        if (row.score.f) {
            // Starting from 1.0 makes the first F the worst so far. Rows without an F leave worstF
            // unchanged, so it stays empty when no row had one.
            worstF = std::min(worstF.value_or(1.0), *row.score.f);
        }
        worstFalsePerMinute = std::max(worstFalsePerMinute, row.score.falsePerMinute);
        latencies.insert(latencies.end(), row.score.latenciesMs.begin(),
                         row.score.latenciesMs.end());
        if (row.microsPerBlock) {
            micros += *row.microsPerBlock;
            ++timedRows;
        }
    }
    // F is recomputed from the pooled counts. For example, 20 taps, 18 presses and 16 hits give P
    // 0.889, R 0.8 and F 0.842. With no taps there is no F. With no presses, P and R are 0 and F
    // is 0.
    std::optional<double> f() const {
        if (taps == 0) {
            return std::nullopt;
        }
        const double p =
            presses > 0 ? static_cast<double>(hits) / static_cast<double>(presses) : 0.0;
        const double r = static_cast<double>(hits) / static_cast<double>(taps);
        return p + r > 0.0 ? 2.0 * p * r / (p + r) : 0.0;
    }
    double falsePerMinute() const {
        // False presses are the presses that were not hits, spread over the pooled track minutes.
        return minutes > 0.0 ? static_cast<double>(presses - hits) / minutes : 0.0;
    }
    // The mean is taken only over rows that were timed, so untimed rows neither lower it nor
    // count.
    std::optional<double> micro() const {
        return timedRows > 0 ? std::optional<double>(micros / static_cast<double>(timedRows))
                             : std::nullopt;
    }
};

}  // namespace

void printRowHeader(std::FILE* out) {
    std::fprintf(out, "%-34s %-13s %4s %5s %4s %5s %5s %5s %9s %7s %7s %8s\n", "track", "detector",
                 "taps", "press", "hits", "F", "P", "R", "false/min", "lat med", "lat p95",
                 "us/block");
}

void printRow(std::FILE* out, const Row& row) {
    const Score& s = row.score;
    // The note, when present, follows two spaces. An empty note adds nothing after the cost
    // column.
    std::fprintf(out, "%-34s %-13s %4zu %5zu %4zu %5s %5s %5s %9.1f %7s %7s %8s%s%s\n",
                 row.track.c_str(), row.detector.c_str(), s.taps, s.presses, s.hits,
                 number(s.f).c_str(), number(s.precision).c_str(), number(s.recall).c_str(),
                 s.falsePerMinute, number(quantile(s.latenciesMs, 0.5), "%.0f").c_str(),
                 number(quantile(s.latenciesMs, 0.95), "%.0f").c_str(),
                 number(row.microsPerBlock, "%.1f").c_str(), row.note.empty() ? "" : "  ",
                 row.note.c_str());
}

bool writeRows(const std::string& path, const std::vector<Row>& rows) {
    std::ofstream out(path);
    out << "pair\ttrack\tkind\tlevel_db\tdetector\ttaps\tpresses\thits\tf\tprecision\trecall"
           "\tfalse_per_min\tstart_presses\tlatency_median_ms\tlatency_p95_ms\tus_per_block"
           "\tnote\n";
    for (const Row& row : rows) {
        const Score& s = row.score;
        out << row.pair << '\t' << row.track << '\t' << trackKindName(row.kind) << '\t'
            << row.levelDb << '\t' << row.detector << '\t' << s.taps << '\t' << s.presses << '\t'
            << s.hits << '\t' << number(s.f, "%.4f") << '\t' << number(s.precision, "%.4f") << '\t'
            << number(s.recall, "%.4f") << '\t' << s.falsePerMinute << '\t' << s.startPresses
            << '\t' << number(quantile(s.latenciesMs, 0.5), "%.1f") << '\t'
            << number(quantile(s.latenciesMs, 0.95), "%.1f") << '\t'
            << number(row.microsPerBlock, "%.2f") << '\t' << row.note << '\n';
    }
    // Reports whether the file opened and every write succeeded. Missing values are written as
    // "-", as in the console table.
    return static_cast<bool>(out);
}

void printSummary(std::FILE* out, const std::vector<Row>& rows) {
    // Conditions and, within each, detectors in the order they first appear.
    std::vector<std::string> detectors;
    std::vector<std::string> conditions;
    std::map<std::pair<std::string, std::string>, Pool> pools;
    for (const Row& row : rows) {
        if (std::find(detectors.begin(), detectors.end(), row.detector) == detectors.end()) {
            detectors.push_back(row.detector);
        }
        const std::string c = condition(row);
        if (std::find(conditions.begin(), conditions.end(), c) == conditions.end()) {
            conditions.push_back(c);
        }
        // Keyed by detector and condition, so each summary line pools all rows sharing both.
        pools[{row.detector, c}].add(row);
    }
    std::fprintf(out, "%-17s %-13s %4s %5s %5s %5s %5s %6s %9s %9s %7s %7s %8s\n", "condition",
                 "detector", "rows", "taps", "press", "start", "F", "worstF", "false/min",
                 "worst f/m", "lat med", "lat p95", "us/block");
    for (const std::string& c : conditions) {
        for (const std::string& d : detectors) {
            const auto it = pools.find({d, c});
            // Not every detector has rows under every condition; such pairs print no line.
            if (it == pools.end()) {
                continue;
            }
            const Pool& p = it->second;
            std::fprintf(out, "%-17s %-13s %4zu %5zu %5zu %5zu %5s %6s %9.2f %9.1f %7s %7s %8s\n",
                         c.c_str(), d.c_str(), p.rows, p.taps, p.presses, p.startPresses,
                         number(p.f()).c_str(), number(p.worstF).c_str(), p.falsePerMinute(),
                         p.worstFalsePerMinute, number(quantile(p.latencies, 0.5), "%.0f").c_str(),
                         number(quantile(p.latencies, 0.95), "%.0f").c_str(),
                         number(p.micro(), "%.1f").c_str());
        }
    }
}

std::vector<GoalResult> checkGoals(const std::vector<Row>& rows) {
    // Builds a fresh Pool from the rows of one detector that pass a predicate. Each goal uses its
    // own filter.
    auto pool = [&](const std::string& detector, auto&& wanted) {
        Pool p;
        for (const Row& row : rows) {
            if (row.detector == detector && wanted(row)) {
                p.add(row);
            }
        }
        return p;
    };
    auto levelAtLeast = [](double db) {
        // The small tolerance lets a level stored just below the bound, such as -10.0000000001,
        // still count.
        return [db](const Row& row) { return row.levelDb >= db - 1e-9; };
    };
    std::vector<GoalResult> goals;
    auto worstF = [&](const char* goal, TrackKind kind, double least) {
        // Only the project's own detector is judged, on tracks of the given kind at -10 dB or
        // louder.
        const Pool p = pool(kProjectDetector, [&](const Row& row) {
            return row.kind == kind && levelAtLeast(-10.0)(row);
        });
        // A pool with no F counts as 0, and an empty pool fails, so a goal cannot pass for want of
        // data.
        const double worst = p.worstF.value_or(0.0);
        goals.push_back({goal,
                         "worst F " + number(p.worstF) + " over " + std::to_string(p.rows) +
                             " tracks (pooled " + number(p.f()) + ")",
                         p.rows > 0 && worst >= least});
    };
    worstF("F >= 0.95 at 0 and -10 dB in noise", TrackKind::Taps, 0.95);
    worstF("F >= 0.90 at 0 and -10 dB with speech", TrackKind::TapsWithSpeech, 0.90);
    auto worstFalse = [&](const char* goal, TrackKind kind, double most) {
        // False-press goals cover every track of the kind, whatever its level.
        const Pool p = pool(kProjectDetector, [&](const Row& row) { return row.kind == kind; });
        char text[96];
        std::snprintf(text, sizeof text, "worst %.2f/min over %zu tracks (pooled %.2f/min)",
                      p.worstFalsePerMinute, p.rows, p.falsePerMinute());
        goals.push_back({goal, text, p.rows > 0 && p.worstFalsePerMinute <= most});
    };
    worstFalse("<= 0.2 false presses/min on speech alone", TrackKind::Speech, 0.2);
    worstFalse("<= 0.1 false presses/min on noise alone", TrackKind::Noise, 0.1);

    // Latency is judged only over enough hits to mean something: at least
    // half the taps of the tracks the F goals cover.
    const Pool hits = pool(kProjectDetector, [](const Row& row) { return isPositive(row.kind); });
    const Pool judged = pool(kProjectDetector, [&](const Row& row) {
        return isPositive(row.kind) && levelAtLeast(-10.0)(row);
    });
    // The hits are counted over the judged subset. For example, 40 judged taps need at least 20
    // hits; 19 marks latency as too few to judge.
    const bool enoughHits = judged.taps > 0 && 2 * judged.hits >= judged.taps;
    const std::string basis = " over " + std::to_string(hits.latencies.size()) + " hits" +
                              (enoughHits ? "" : " (too few to judge)");
    // Latency quantiles use hits from positive tracks at every level, while enoughHits looks only
    // at -10 dB or louder.
    const std::optional<double> median = quantile(hits.latencies, 0.5);
    const std::optional<double> p95 = quantile(hits.latencies, 0.95);
    goals.push_back({"latency median <= 80 ms", number(median, "%.0f ms") + basis,
                     enoughHits && median && *median <= 80.0});
    goals.push_back({"latency p95 <= 120 ms", number(p95, "%.0f ms") + basis,
                     enoughHits && p95 && *p95 <= 120.0});

    // Compares the mean cost over all timed rows of each detector. The goal fails if either
    // detector has no timed row.
    const std::optional<double> ours =
        pool(kProjectDetector, [](const Row&) { return true; }).micro();
    const std::optional<double> hfc = pool(kAubioHfc, [](const Row&) { return true; }).micro();
    goals.push_back({"per-block cost <= aubio hfc's",
                     number(ours, "%.1f us") + " vs " + number(hfc, "%.1f us"),
                     ours && hfc && *ours <= *hfc});
    return goals;
}

void printGoals(std::FILE* out, const std::vector<GoalResult>& goals, bool defaults) {
    // The defaults flag only changes the heading. Goals are checked the same way either way.
    std::fprintf(
        out, "goals%s:\n",
        defaults ? " (default settings)" : " (NOT at default settings: for exploration only)");
    for (const GoalResult& g : goals) {
        std::fprintf(out, "  %-4s %-42s %s\n", g.met ? "pass" : "FAIL", g.goal.c_str(),
                     g.measured.c_str());
    }
}

}  // namespace tavrel::bench
