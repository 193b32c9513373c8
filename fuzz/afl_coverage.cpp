// Edge coverage for AFL++ from g++'s -fsanitize-coverage=trace-pc.
//
// AFL++'s own GCC plugin refuses to load into Debian 12's g++ (it checks the
// compiler's build string, which a point release changed), and its runtime
// only knows clang's pc-guard hooks. g++ calls this hook at every basic
// block; each block's address is hashed into AFL++'s shared map, paired with
// the previous block as AFL's classic edge coverage does.
#include <cstdint>

extern "C" {
extern std::uint8_t* __afl_area_ptr;
extern std::uint32_t __afl_map_size;

static thread_local std::uintptr_t previous_block;

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    const std::uintptr_t block = ((pc ^ (pc >> 17)) * 0x9E3779B97F4A7C15ull) >> 40;
    __afl_area_ptr[(block ^ previous_block) % __afl_map_size]++;
    previous_block = block >> 1;
}
}
