// Measures setup -> main window navigated to the engine's interface: the
// engine start, its start-up link, the bootstrap and window-link requests.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "../common/row.hpp"
#include "engine_state.hpp"
#include "setup.hpp"
#include "support/shell_fixture.hpp"

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    auto dir = std::filesystem::path(CV_STANDIN_ENGINE).parent_path();
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        ShellFixture f(dir);
        auto& app = f.build();
        auto start = std::chrono::steady_clock::now();
        if (!main_::setup(app)) return 1;
        if (!f.window("main")->wait_for_navigation(std::chrono::seconds(30))) {
            std::fprintf(stderr, "no navigation:\n%s", f.stderr_text().c_str());
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        (void)app.state<main_::Engine>()->stop(main_::real_clock());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("setup -> engine page navigation over %d runs: min %.2f ms, median %.2f ms, max %.2f ms\n", runs,
                ms.front(), ms[ms.size() / 2], ms.back());
    char ours[32];
    std::snprintf(ours, sizeof ours, "%.1f ms", ms[ms.size() / 2]);
    bench::row("shell (fake backend): setup to the engine page", ours, "—", 0, "—");
}
