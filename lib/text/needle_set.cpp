#include <algorithm>
#include <cstring>

#include "text/text.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace text {

namespace {

using Filter = NeedleSet::Filter;

constexpr std::size_t head_size = NeedleSet::head_size;
constexpr std::size_t group_count = 8;
constexpr std::uint32_t no_needle = UINT32_MAX;
// The farthest byte of a single needle that its search looks at.
constexpr std::size_t pair_reach = 16;

constexpr char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Setting this bit lowers A to Z and maps no other byte onto a lower-case
// letter: a letter of a needle matches either case when it is set.
constexpr std::uint8_t fold_of(char c) noexcept { return c >= 'a' && c <= 'z' ? 0x20 : 0; }

std::uint32_t lowered_head(const char* p) noexcept {
    std::uint32_t head = 0;
    for (std::size_t k = 0; k < head_size; ++k) head = (head << 8) | static_cast<unsigned char>(ascii_lower(p[k]));
    return head;
}

// A block of the text: where it starts, and a bit for each of its places
// where a needle may begin (none: too few bytes were left for a block).
constexpr std::size_t block_size = 32;
struct Block {
    std::size_t at;
    std::uint32_t mask;
};
using BlockSearch = Block (*)(const Filter& filter, const char* p, std::size_t from, std::size_t n) noexcept;

#if defined(__x86_64__)
// The places where a needle may begin, thirty-two at a time: the groups that
// allow each byte at each offset of the head, looked up by the byte's two
// halves and combined; any group left means a candidate.
__attribute__((target("avx2"))) Block groups_avx2(const Filter& filter, const char* p, std::size_t from,
                                                  std::size_t n) noexcept {
    static_assert(head_size == 3, "the loop below looks at three offsets");
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const auto* low = reinterpret_cast<const __m256i*>(filter.low.data());
    const auto* high = reinterpret_cast<const __m256i*>(filter.high.data());
    const __m256i low0 = _mm256_loadu_si256(low), low1 = _mm256_loadu_si256(low + 1),
                  low2 = _mm256_loadu_si256(low + 2);
    const __m256i high0 = _mm256_loadu_si256(high), high1 = _mm256_loadu_si256(high + 1),
                  high2 = _mm256_loadu_si256(high + 2);
    for (; from + block_size + head_size - 1 <= n; from += block_size) {
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + from));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + from + 1));
        const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + from + 2));
        const __m256i g0 =
            _mm256_and_si256(_mm256_shuffle_epi8(low0, _mm256_and_si256(b0, nibble)),
                             _mm256_shuffle_epi8(high0, _mm256_and_si256(_mm256_srli_epi16(b0, 4), nibble)));
        const __m256i g1 =
            _mm256_and_si256(_mm256_shuffle_epi8(low1, _mm256_and_si256(b1, nibble)),
                             _mm256_shuffle_epi8(high1, _mm256_and_si256(_mm256_srli_epi16(b1, 4), nibble)));
        const __m256i g2 =
            _mm256_and_si256(_mm256_shuffle_epi8(low2, _mm256_and_si256(b2, nibble)),
                             _mm256_shuffle_epi8(high2, _mm256_and_si256(_mm256_srli_epi16(b2, 4), nibble)));
        const __m256i groups = _mm256_and_si256(g0, _mm256_and_si256(g1, g2));
        const auto none =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(groups, _mm256_setzero_si256())));
        if (none != UINT32_MAX) return {from, ~none};
    }
    return {from, 0};
}

// The same for a single needle: where its first byte and a later one both
// stand at the right distance.
__attribute__((target("avx2"))) Block pair_avx2(const Filter& filter, const char* p, std::size_t from,
                                                std::size_t n) noexcept {
    const __m256i first = _mm256_set1_epi8(static_cast<char>(filter.first));
    const __m256i first_fold = _mm256_set1_epi8(static_cast<char>(filter.first_fold));
    const __m256i second = _mm256_set1_epi8(static_cast<char>(filter.second));
    const __m256i second_fold = _mm256_set1_epi8(static_cast<char>(filter.second_fold));
    for (; from + block_size + filter.second_at <= n; from += block_size) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + from));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + from + filter.second_at));
        const __m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, first_fold), first),
                                              _mm256_cmpeq_epi8(_mm256_or_si256(b, second_fold), second));
        if (const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(both))) return {from, mask};
    }
    return {from, 0};
}

const bool has_avx2 = __builtin_cpu_supports("avx2");
#endif

BlockSearch block_search(const Filter& filter) noexcept {
#if defined(__x86_64__)
    if (has_avx2) return filter.pair ? pair_avx2 : groups_avx2;
#endif
    (void)filter;
    return nullptr;
}

}  // namespace

NeedleSet::NeedleSet(std::vector<std::string> needles) : needles_(std::move(needles)) {
    std::vector<std::uint32_t> order;
    for (std::size_t i = 0; i < needles_.size(); ++i) {
        needles_[i] = ascii_lower(needles_[i]);
        if (!needles_[i].empty()) order.push_back(static_cast<std::uint32_t>(i));
    }
    // Alike needles share a group, so that a group allows few bytes at each
    // offset; up to eight needles have a group each.
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return needles_[a] < needles_[b]; });
    auto& groups = filter_.groups;
    for (std::size_t rank = 0; rank < order.size(); ++rank) {
        const std::string& needle = needles_[order[rank]];
        const auto bit = static_cast<std::uint8_t>(1u << (rank * group_count / order.size()));
        for (std::size_t k = 0; k < head_size; ++k) {
            if (k >= needle.size()) {
                // Past a short needle's end, any byte may follow it.
                for (auto& allowed : groups[k]) allowed |= bit;
                continue;
            }
            groups[k][static_cast<unsigned char>(needle[k])] |= bit;
            groups[k][static_cast<unsigned char>(ascii_upper(needle[k]))] |= bit;
        }
        if (needle.size() >= head_size) by_head_.emplace_back(lowered_head(needle.data()), order[rank]);
        else short_.push_back(order[rank]);
    }
    for (std::size_t k = 0; k < head_size; ++k) {
        for (std::size_t b = 0; b < 256; ++b) {
            if (groups[k][b] == 0) continue;
            for (std::size_t lane = 0; lane < 32; lane += 16) {
                filter_.low[k][lane + (b & 0x0F)] |= groups[k][b];
                filter_.high[k][lane + (b >> 4)] |= groups[k][b];
            }
        }
    }
    if (order.size() == 1 && needles_[order[0]].size() >= 2) {
        const std::string& needle = needles_[order[0]];
        filter_.pair = true;
        filter_.second_at = std::min(needle.size(), pair_reach) - 1;
        filter_.first = static_cast<std::uint8_t>(needle.front());
        filter_.first_fold = fold_of(needle.front());
        filter_.second = static_cast<std::uint8_t>(needle[filter_.second_at]);
        filter_.second_fold = fold_of(needle[filter_.second_at]);
    }
    std::sort(by_head_.begin(), by_head_.end());
    std::sort(short_.begin(), short_.end());
}

std::optional<NeedleSet::Match> NeedleSet::match_at(std::string_view text, std::size_t at) const noexcept {
    const std::string_view rest = text.substr(at);
    std::uint32_t best = no_needle;
    if (rest.size() >= head_size) {
        const std::uint32_t head = lowered_head(rest.data());
        for (auto it = std::lower_bound(by_head_.begin(), by_head_.end(), std::pair{head, std::uint32_t{0}});
             it != by_head_.end() && it->first == head; ++it) {
            if (ascii_istarts_with(rest, needles_[it->second])) {
                best = it->second;
                break;
            }
        }
    }
    for (const std::uint32_t i : short_) {
        if (i >= best) break;
        if (ascii_istarts_with(rest, needles_[i])) {
            best = i;
            break;
        }
    }
    if (best == no_needle) return std::nullopt;
    return Match{at, best};
}

std::optional<NeedleSet::Match> NeedleSet::find(std::string_view text, std::size_t from) const noexcept {
    if (from > text.size() || (by_head_.empty() && short_.empty())) return std::nullopt;
    const std::size_t n = text.size();
    if (const BlockSearch search = block_search(filter_)) {
        // The first needle among a block's candidates, at `at` and on.
        auto first_in = [&](std::size_t at, std::uint32_t mask) -> std::optional<Match> {
            for (; mask != 0; mask &= mask - 1) {
                const std::size_t place = at + static_cast<std::size_t>(__builtin_ctz(mask));
                if (place >= n) break;
                if (auto found = match_at(text, place)) return found;
            }
            return std::nullopt;
        };
        for (;;) {
            const Block block = search(filter_, text.data(), from, n);
            from = block.at;
            if (block.mask == 0) break;
            if (auto found = first_in(from, block.mask)) return found;
            from += block_size;
        }
        // The last few places, in a copy padded with zero bytes: those may
        // follow a short needle, and a longer one cannot match past the end
        // anyway. Most of a short line is its last few places.
        char padded[2 * block_size + pair_reach] = {};
        const std::size_t left = n - from;  // less than a block and its reach
        if (left > 0) std::memcpy(padded, text.data() + from, left);
        for (std::size_t at = 0; at < left; at += block_size) {
            const Block block = search(filter_, padded, at, sizeof padded);
            if (block.mask == 0) break;
            if (auto found = first_in(from + block.at, block.mask)) return found;
            at = block.at;
        }
        return std::nullopt;
    }
    // One place at a time, on processors without the block search.
    for (; from < n; ++from) {
        std::uint8_t groups = filter_.groups[0][static_cast<unsigned char>(text[from])];
        for (std::size_t k = 1; groups != 0 && k < head_size && from + k < n; ++k)
            groups &= filter_.groups[k][static_cast<unsigned char>(text[from + k])];
        if (groups == 0) continue;
        if (auto found = match_at(text, from)) return found;
    }
    return std::nullopt;
}

}  // namespace text
