// What every benchmark shares: both sides measured alternately over several
// rounds, each side's median and spread, and one row of the table that
// scripts/bench prints, one line each, beside the benchmark's own readable
// output.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

/// The cores of one machine may differ in speed: a virtual machine's often
/// do (here some ran the same work up to twice as slowly), and which ones
/// are slow changes from minute to minute. Times each core of `cores` now and
/// keeps this thread, and the threads and processes it starts, to those
/// within a sixth of the fastest (the three fastest at least).
inline void keep_to_fast_cores(const cpu_set_t& cores) {
    std::vector<std::pair<double, int>> took;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &cores)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) continue;
        double best = 1e9;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto start = std::chrono::steady_clock::now();
            volatile std::uint64_t sink = 0;
            std::uint64_t x = 1;
            for (int i = 0; i < 200000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            sink = x;
            (void)sink;
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        took.emplace_back(best, cpu);
    }
    if (took.empty()) {
        sched_setaffinity(0, sizeof cores, &cores);
        return;
    }
    std::sort(took.begin(), took.end());
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    for (std::size_t i = 0; i < took.size(); ++i) {
        if (i < 3 || took[i].first <= took[0].first * 7 / 6) CPU_SET(took[i].second, &chosen);
    }
    sched_setaffinity(0, sizeof chosen, &chosen);
}

/// Runs each side `rounds` times, alternately; the side that goes first
/// changes every round, so that neither always finds the machine (its caches,
/// its other load) as the other left it. Before each round, both sides are
/// kept to the cores that are fast at that moment.
inline void alternate(int rounds, const std::function<void()>& ours, const std::function<void()>& peer) {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const bool pinnable = sched_getaffinity(0, sizeof cores, &cores) == 0;
    for (int r = 0; r < rounds; ++r) {
        if (pinnable) keep_to_fast_cores(cores);
        if (r % 2 == 0) {
            ours();
            peer();
        } else {
            peer();
            ours();
        }
    }
    if (pinnable) sched_setaffinity(0, sizeof cores, &cores);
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
