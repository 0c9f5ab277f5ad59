#pragma once
// Growable buffers for DP tables and rows: blocks aligned to 64 bytes, and to
// 2 MiB once they reach 2 MiB (so large tables can sit on huge pages).
#include <cstddef>
#include <limits>
#include <new>
#include <vector>

namespace varkel {

constexpr std::size_t kLargeBlockBytes = 2097152;

constexpr std::size_t aligned_block_alignment(std::size_t bytes) {
    return bytes < kLargeBlockBytes ? 64 : kLargeBlockBytes;
}

template <typename E>
struct AlignedAllocator {
    using value_type = E;

    AlignedAllocator() noexcept = default;
    template <typename U>
    AlignedAllocator(const AlignedAllocator<U>&) noexcept {}

    E* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(E)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(E);
        return static_cast<E*>(::operator new(bytes, std::align_val_t(aligned_block_alignment(bytes))));
    }
    void deallocate(E* p, std::size_t n) noexcept {
        ::operator delete(p, std::align_val_t(aligned_block_alignment(n * sizeof(E))));
    }

    template <typename U>
    bool operator==(const AlignedAllocator<U>&) const noexcept { return true; }
};

// std::vector over the aligned allocator: resize zero-fills new elements, and
// capacity never shrinks, so a workspace keeps its largest blocks.
template <typename E>
using AlignedVector = std::vector<E, AlignedAllocator<E>>;

// Grows v to at least n elements (never shrinks it).
template <typename V>
inline void grow_to(V& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

}  // namespace varkel

namespace varkel {
static_assert(aligned_block_alignment(524287 * sizeof(float)) == 64);
static_assert(aligned_block_alignment(524288 * sizeof(float)) == kLargeBlockBytes);
}  // namespace varkel
