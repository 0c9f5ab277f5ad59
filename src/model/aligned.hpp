#pragma once
// Growable buffers for DP tables and rows: blocks aligned to 64 bytes, and to
// 2 MiB once they reach 2 MiB, so that a large block starts on a huge-page
// boundary and covers whole huge-page stretches. Nothing here asks for huge
// pages: under transparent huge pages set to "always" the kernel can back those
// stretches with huge pages (the first touch of one then maps all 2 MiB of it);
// under "madvise" (a common default, which needs madvise(MADV_HUGEPAGE) per
// range) or "never" they stay on ordinary pages. Asking would not pay: a banded
// fill touches about one page of the table per row, and a huge page would make
// each such touch zero 2 MiB.
//
// A buffer reads zero wherever it grew, but growth does not write those zeros
// where the memory is known to be zero already: large blocks are mapped fresh
// from the system, whose pages read zero until first written, and a buffer
// remembers how far it has ever been written. A banded fill over a table of
// (m + 1)(n + 1) cells therefore touches only the pages of its band, never the
// whole table.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "model/table_alloc.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#define VARKEL_MAPPED_BLOCKS 1
#else
#define VARKEL_MAPPED_BLOCKS 0
#endif

namespace varkel {

constexpr std::size_t kLargeBlockBytes = 2097152;

constexpr std::size_t aligned_block_alignment(std::size_t bytes) {
    return bytes < kLargeBlockBytes ? 64 : kLargeBlockBytes;
}

// Blocks of `bytes` bytes, 64-byte aligned under 2 MiB and 2 MiB aligned from
// 2 MiB up, every byte zero. Large blocks are mapped from the system and come
// zero without being written; small ones come from the aligned operator new and
// are cleared. Release takes the byte count the block was obtained with.
namespace aligned_block {

#if VARKEL_MAPPED_BLOCKS
inline std::size_t page_bytes() {
    static const std::size_t page = [] {
        const long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
    }();
    return page;
}

// The mapped length of a large block: whole pages.
inline std::size_t mapped_length(std::size_t bytes) {
    const std::size_t page = page_bytes();
    return (bytes + page - 1) / page * page;
}
#endif

inline void* obtain(std::size_t bytes) {
    const std::size_t align = aligned_block_alignment(bytes);
#if VARKEL_MAPPED_BLOCKS
    if (align == kLargeBlockBytes) {
        const std::size_t len = mapped_length(bytes);
        if (len > std::numeric_limits<std::size_t>::max() - kLargeBlockBytes) throw std::bad_alloc();
        // Map enough to find a 2 MiB boundary, then return the pages on either side.
        const std::size_t span = len + kLargeBlockBytes;
        void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t first = (start + kLargeBlockBytes - 1) & ~(std::uintptr_t{kLargeBlockBytes} - 1);
        const std::size_t head = first - start;
        const std::size_t tail = span - head - len;
        if (head > 0) ::munmap(raw, head);
        if (tail > 0) ::munmap(reinterpret_cast<void*>(first + len), tail);
        return reinterpret_cast<void*>(first);
    }
#endif
    void* p = ::operator new(bytes, std::align_val_t(align));
    std::memset(p, 0, bytes);
    return p;
}

inline void release(void* p, std::size_t bytes) noexcept {
    const std::size_t align = aligned_block_alignment(bytes);
#if VARKEL_MAPPED_BLOCKS
    if (align == kLargeBlockBytes) {
        ::munmap(p, mapped_length(bytes));
        return;
    }
#endif
    ::operator delete(p, std::align_val_t(align));
}

}  // namespace aligned_block

// The growable buffer of every DP table, row and scratch vector (trivial
// element types only). Growth follows the standard vector's rules: resize(n)
// past the capacity moves to a block of max(2 x size, n) elements, keeps the
// first size elements, and every new element reads zero; capacity never
// shrinks, so a workspace keeps its largest blocks.
template <typename E>
class AlignedVector {
    static_assert(std::is_trivially_copyable_v<E> && std::is_trivially_default_constructible_v<E>);

public:
    using value_type = E;
    using size_type = std::size_t;
    using iterator = E*;
    using const_iterator = const E*;

    AlignedVector() noexcept = default;
    explicit AlignedVector(size_type n) { resize(n); }
    AlignedVector(size_type n, const E& value) { assign(n, value); }
    AlignedVector(const AlignedVector& o) {
        if (o.size_ == 0) return;
        reallocate_(o.size_, 0);
        std::memcpy(data_, o.data_, o.size_ * sizeof(E));
        size_ = o.size_;
        written_ = o.size_;
    }
    AlignedVector(AlignedVector&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)),
          size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)),
          written_(std::exchange(o.written_, 0)) {}
    AlignedVector& operator=(const AlignedVector& o) {
        if (this != &o) {
            AlignedVector copy(o);
            swap(copy);
        }
        return *this;
    }
    AlignedVector& operator=(AlignedVector&& o) noexcept {
        if (this != &o) {
            AlignedVector gone(std::move(o));
            swap(gone);
        }
        return *this;
    }
    ~AlignedVector() { free_(); }

    void swap(AlignedVector& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(capacity_, o.capacity_);
        std::swap(written_, o.written_);
    }

    E* data() noexcept { return data_; }
    const E* data() const noexcept { return data_; }
    size_type size() const noexcept { return size_; }
    size_type capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    static constexpr size_type max_size() noexcept {
        return static_cast<size_type>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(E);
    }

    E& operator[](size_type k) noexcept { return data_[k]; }
    const E& operator[](size_type k) const noexcept { return data_[k]; }
    iterator begin() noexcept { return data_; }
    iterator end() noexcept { return data_ + size_; }
    const_iterator begin() const noexcept { return data_; }
    const_iterator end() const noexcept { return data_ + size_; }

    // The size becomes n; new elements read zero.
    void resize(size_type n) {
        if (n <= size_) {
            size_ = n;
            return;
        }
        if (n > capacity_) {
            if (n > max_size()) throw std::length_error("varkel: buffer of more elements than memory can address");
            const size_type doubled = size_ <= max_size() / 2 ? 2 * size_ : max_size();
            reallocate_(std::max(doubled, n), size_);
        } else {
            // Elements past everything ever written still hold the block's zeros.
            const size_type dirty_end = std::min(n, written_);
            if (dirty_end > size_) std::memset(static_cast<void*>(data_ + size_), 0, (dirty_end - size_) * sizeof(E));
        }
        size_ = n;
        written_ = std::max(written_, n);
    }

    // The size becomes n, every element value. A block too small is replaced
    // by one of exactly n elements.
    void assign(size_type n, const E& value) {
        if (n > capacity_) {
            if (n > max_size()) throw std::length_error("varkel: buffer of more elements than memory can address");
            reallocate_(n, 0);
        }
        std::fill(data_, data_ + n, value);
        size_ = n;
        written_ = std::max(written_, n);
    }

    void clear() noexcept { size_ = 0; }

private:
    // Moves to a fresh block of cap elements, keeping the first `keep`.
    void reallocate_(size_type cap, size_type keep) {
        E* fresh = static_cast<E*>(aligned_block::obtain(cap * sizeof(E)));
        if (keep > 0) std::memcpy(static_cast<void*>(fresh), data_, keep * sizeof(E));
        free_();
        data_ = fresh;
        capacity_ = cap;
        written_ = keep;
    }
    void free_() noexcept {
        if (data_ != nullptr) aligned_block::release(data_, capacity_ * sizeof(E));
        data_ = nullptr;
        size_ = 0;
        capacity_ = 0;
        written_ = 0;
    }

    E* data_ = nullptr;
    size_type size_ = 0;
    size_type capacity_ = 0;
    // Elements at and past this index have never been written since the block
    // was obtained, and read zero.
    size_type written_ = 0;
};

// Grows v to at least n elements (never shrinks it).
template <typename V>
inline void grow_to(V& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

// Grows every one of the tables of a fill to at least n elements. When the
// system cannot provide them, throws TableAllocError with the bytes of all of
// them.
template <typename... V>
inline void grow_tables(std::size_t n, V&... tables) {
    try {
        (grow_to(tables, n), ...);
    } catch (const std::bad_alloc&) {
        throw TableAllocError(((static_cast<double>(n) * sizeof(typename V::value_type)) + ...));
    } catch (const std::length_error&) {
        throw TableAllocError(((static_cast<double>(n) * sizeof(typename V::value_type)) + ...));
    }
}

}  // namespace varkel

namespace varkel {
static_assert(aligned_block_alignment(524287 * sizeof(float)) == 64);
static_assert(aligned_block_alignment(524288 * sizeof(float)) == kLargeBlockBytes);
}  // namespace varkel
