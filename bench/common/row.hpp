// One row of the table that scripts/bench prints: every benchmark ends with
// its rows in this form, one line each, beside its own readable output.
#pragma once

#include <cstdio>
#include <string>

namespace bench {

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

/// "12.3 MB" from kibibytes.
inline std::string mib(double kib) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f MiB", kib / 1024.0);
    return b;
}

}  // namespace bench
