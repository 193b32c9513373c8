// Measures setup -> main window navigated to the engine's interface: the
// engine start, its start-up link, the bootstrap and window-link requests.
#include <chrono>
#include <cstdio>

#include "bench/common/row.hpp"
#include "engine_state.hpp"
#include "setup.hpp"
#include "support/shell_fixture.hpp"

int main(int argc, char** argv) {
    const int runs = bench::rounds_from(argc > 1 ? argv[1] : nullptr, 20);
    auto dir = std::filesystem::path(CV_STANDIN_ENGINE).parent_path();
    // Each run gets a fixture and app of its own, and both are built before the clock starts, so
    // only setup and the wait for the navigation are timed.
    bench::Series ms;
    for (int i = 0; i < runs; ++i) {
        ShellFixture f(dir);
        auto& app = f.build();
        auto start = std::chrono::steady_clock::now();
        if (!main_::setup(app)) return 1;
        // A run without a navigation within 30 seconds prints the fixture's captured standard
        // error and ends the benchmark, so no row is reported from partial samples.
        if (!f.window("main")->wait_for_navigation(std::chrono::seconds(30))) {
            std::fprintf(stderr, "no navigation:\n%s", f.stderr_text().c_str());
            return 1;
        }
        // The sample is taken before the engine is stopped, which keeps the shutdown out of it.
        ms.add(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        (void)app.state<main_::Engine>()->stop(main_::real_clock());
    }
    std::printf("setup -> engine page navigation over %d runs: median %s\n", runs,
                bench::spread(ms, "%.2f ms").c_str());
    bench::row("shell (fake backend): setup to the engine page", bench::spread(ms, "%.1f ms"), "—", 0, "—");
}
