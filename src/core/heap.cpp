/*
 * Caps glibc's malloc arena count and hands free heap back to the system, and does nothing under
 * other C libraries. cap_arenas reads MALLOC_ARENA_MAX and GLIBC_TUNABLES, lets arena_cap decide
 * whether the user's setting stands, and only then calls mallopt.
 */
#include "core/heap.hpp"

#include <cstdlib>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ov::heap {

namespace {

// Whether GLIBC_TUNABLES ("name=value:name=value") sets the arena count.
bool tunables_name_arena_max(std::string_view tunables) {
    constexpr std::string_view kName = "glibc.malloc.arena_max=";
    while (!tunables.empty()) {
        const size_t end = tunables.find(':');
        // Each colon-separated entry is tested on its own, so
        // "glibc.malloc.check=3:glibc.malloc.arena_max=4" matches on its second entry.
        if (tunables.substr(0, end).starts_with(kName)) return true;
        if (end == std::string_view::npos) break;
        tunables.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace

std::optional<int> arena_cap(const char *arena_max_env, const char *tunables_env, int wanted) {
    if (arena_max_env) return std::nullopt;
    if (tunables_env && tunables_name_arena_max(tunables_env)) return std::nullopt;
    if (wanted < 1) return std::nullopt;
    return wanted;
}

std::optional<int> cap_arenas(int wanted) {
#if defined(__GLIBC__)
    const std::optional<int> cap = arena_cap(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES"), wanted);
    // mallopt returns 1 on success; when it fails, no cap is reported.
    if (cap && ::mallopt(M_ARENA_MAX, *cap) == 1) return cap;
    return std::nullopt;
#else
    (void)wanted;
    return std::nullopt;
#endif
}

bool trim() {
#if defined(__GLIBC__)
    return ::malloc_trim(0) == 1;
#else
    return false;
#endif
}

}  // namespace ov::heap
