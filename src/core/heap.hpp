// The C allocator's per-thread arenas in a long-running process.
#pragma once
#include <optional>

namespace ov::heap {

// Arenas the server's allocator keeps at most, unless its user chose a
// number. Without a cap each new thread that allocates gets an arena of its
// own (up to eight per processor), and what is freed there stays with that
// arena: the models a switch replaced were kept that way.
constexpr int kServerArenas = 2;

// The cap to apply given the environment's MALLOC_ARENA_MAX and
// GLIBC_TUNABLES (null when unset): `wanted`, or none when either names
// the arena count already (the user's choice holds, whatever its value).
std::optional<int> arena_cap(const char *arena_max_env, const char *tunables_env, int wanted);

// Applies arena_cap(...) of this process's environment; the cap applied, or
// none (the user's setting holds, or the C library has no such setting).
// Call it before the threads it should cover start allocating.
std::optional<int> cap_arenas(int wanted = kServerArenas);

// Hands the free memory the allocator holds back to the system (every
// arena's free pages); true when some was given back. Worth it after a
// large release, such as a model pair's.
bool trim();

}  // namespace ov::heap
