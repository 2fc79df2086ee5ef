#pragma once
// Counts the heap allocations of the benchmark program: linking allocation_count.cpp replaces
// the global operator new. Kept in its own file so the compiler never sees malloc and the
// replaced new side by side.

#include <cstddef>

namespace quorvel::bench {

// Allocations made so far by any thread of the program.
std::size_t allocation_count();

}  // namespace quorvel::bench
