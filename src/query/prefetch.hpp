// Loading a cache line ahead of its use.
#pragma once

namespace vantorial::query {

//! Starts loading the cache line holding `p` for a read. It never faults, for
//! any address (null or one past an end too). On x86 it is the instruction
//! itself, written as asm: GCC drops __builtin_prefetch in some inlined paths
//! (the output loop over result groups lost its prefetches that way), while an
//! asm statement is always kept. Elsewhere it is the builtin, and nothing on a
//! compiler without one.
inline void prefetchForRead(const void* p) {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
    asm volatile("prefetcht0 (%0)" : : "r"(p));  // the address only: nothing is read in C++ terms
#elif defined(__GNUC__)
    __builtin_prefetch(p, 0, 3);
#else
    (void)p;
#endif
}

}  // namespace vantorial::query
