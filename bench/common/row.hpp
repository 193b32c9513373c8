// What every benchmark shares: both sides measured alternately over several
// rounds, each side's median and spread, and one row of the table that
// scripts/bench prints, one line each, beside the benchmark's own readable
// output.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

/// Fewer rounds than this and one slow round on a shared machine moves the
/// median.
inline constexpr int min_rounds = 5;

/// The rounds asked for on the command line (`arg`, may be null), else
/// `fallback`; never fewer than min_rounds.
inline int rounds_from(const char* arg, int fallback) { return std::max(min_rounds, arg ? std::atoi(arg) : fallback); }

/// One side's measurements, one a round.
class Series {
public:
    void add(double v) { values_.push_back(v); }
    bool empty() const { return values_.empty(); }
    std::size_t size() const { return values_.size(); }
    /// The middle value; of an even count, the mean of the two middle ones.
    double median() const {
        std::vector<double> v = sorted();
        if (v.empty()) return 0;
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    double lowest() const { return values_.empty() ? 0 : *std::min_element(values_.begin(), values_.end()); }
    double highest() const { return values_.empty() ? 0 : *std::max_element(values_.begin(), values_.end()); }

private:
    std::vector<double> sorted() const {
        std::vector<double> v = values_;
        std::sort(v.begin(), v.end());
        return v;
    }
    std::vector<double> values_;
};

/// Runs each side `rounds` times, alternately; the side that goes first
/// changes every round, so that neither always finds the machine (its caches,
/// its other load) as the other left it.
inline void alternate(int rounds, const std::function<void()>& ours, const std::function<void()>& peer) {
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            ours();
            peer();
        } else {
            peer();
            ours();
        }
    }
}

/// "0.495 s (0.471–0.530)": the median, then the lowest and the highest, each
/// printed with `format` (one double, e.g. "%.3f s"; the spread drops the
/// unit after the last number).
inline std::string spread(const Series& s, const char* format) {
    char median[48], low[48], high[48];
    std::snprintf(median, sizeof median, format, s.median());
    std::snprintf(low, sizeof low, format, s.lowest());
    std::snprintf(high, sizeof high, format, s.highest());
    // The unit is written once, after the median.
    const auto number = [](std::string text) { return text.substr(0, text.find(' ')); };
    return std::string(median) + " (" + number(low) + "–" + number(high) + ")";
}

/// Prints "@row|what|ours|peer|ratio|peak memory|goal"; `peer` names the
/// peer and its time; an empty `goal` is shown as "—".
inline void row(std::string what, std::string ours, std::string peer, double ratio, std::string memory,
                std::string goal = {}) {
    // A bar would split the cell: shown as a slash.
    for (std::string* cell : {&what, &ours, &peer, &memory, &goal})
        for (char& c : *cell)
            if (c == '|') c = '/';
    char r[32];
    if (ratio > 0) std::snprintf(r, sizeof r, "%.2f", ratio);
    else std::snprintf(r, sizeof r, "—");
    std::printf("@row|%s|%s|%s|%s|%s|%s\n", what.c_str(), ours.c_str(), peer.c_str(), r, memory.c_str(),
                goal.empty() ? "—" : goal.c_str());
    std::fflush(stdout);
}

/// "1.234 s"
inline std::string seconds(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f s", s);
    return b;
}

/// "0.495 s (0.471–0.530)"
inline std::string seconds(const Series& s) { return spread(s, "%.3f s"); }

/// "12.3 MiB" from kibibytes.
inline std::string mib(double kib) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f MiB", kib / 1024.0);
    return b;
}

/// The median of peaks given in kibibytes, in MiB.
inline std::string mib(const Series& kib) { return mib(kib.median()); }

}  // namespace bench
