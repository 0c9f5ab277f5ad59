#pragma once
// Growable buffers for DP tables and rows: blocks aligned to 64 bytes, and to
// 2 MiB once they reach 2 MiB, so that a large block starts on a huge-page
// boundary and covers whole huge-page stretches.
//
// A buffer reads zero wherever it grew, but growth does not write those zeros
// where the memory is known to be zero already: large blocks are mapped fresh
// from the system, whose pages read zero until first written, and a buffer
// remembers how far it has ever been written. So the pages of a table come in
// as its fill writes them, and the page size decides what one write costs.
//
// Pages follow the fill. A full fill writes every page of its tables, and a
// large block it grows keeps whatever the host gives: where transparent huge
// pages are "always", 2 MiB stretches that each take one fault instead of 512
// (a full pass gains from them); under "madvise" or "never", ordinary pages.
// Nothing here asks for huge pages. A banded fill writes about one page of a
// table per row, so there a huge page would zero 2 MiB for each such write and
// a band over a (m + 1)(n + 1) table would cost the whole table: a block a band
// uses is told to stay on ordinary pages (MADV_NOHUGEPAGE) on every host, and
// the band touches only the pages of its cells. The advice belongs to the
// block: it holds until the buffer moves to a new block, so a full fill that
// later reuses the block (within its capacity) writes it on ordinary pages,
// and the pages already written keep whatever size they came in with.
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

// The pages a buffer's block is written on: what the host gives (full fills),
// or ordinary pages whatever the host's huge-page setting (banded fills).
enum class Pages : unsigned char { host, ordinary };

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

// Keeps a block of `bytes` bytes from obtain() on ordinary pages from now on.
// Only large blocks are mapped on their own; a small one shares its pages
// with the heap and is written whole when obtained. Advice the system does not
// take (a kernel without transparent huge pages) changes nothing anyway.
// Returns whether the block is one of its own that takes the advice.
inline bool avoid_huge_pages([[maybe_unused]] void* p, [[maybe_unused]] std::size_t bytes) noexcept {
#if VARKEL_MAPPED_BLOCKS && defined(MADV_NOHUGEPAGE)
    if (aligned_block_alignment(bytes) == kLargeBlockBytes) {
        ::madvise(p, mapped_length(bytes), MADV_NOHUGEPAGE);
        return true;
    }
#endif
    return false;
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
        reallocate_(o.size_, 0, Pages::host);
        std::memcpy(data_, o.data_, o.size_ * sizeof(E));
        size_ = o.size_;
        written_ = o.size_;
    }
    AlignedVector(AlignedVector&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)),
          size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)),
          written_(std::exchange(o.written_, 0)),
          ordinary_pages_(std::exchange(o.ordinary_pages_, false)) {}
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
        std::swap(ordinary_pages_, o.ordinary_pages_);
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

    // The size becomes n; new elements read zero. Pages::ordinary keeps the
    // block on ordinary pages from then on (see the top of this file).
    void resize(size_type n, Pages pages = Pages::host) {
        if (n <= size_) {
            size_ = n;
            if (pages == Pages::ordinary) keep_ordinary_pages();
            return;
        }
        if (n > capacity_) {
            if (n > max_size()) throw std::length_error("varkel: buffer of more elements than memory can address");
            const size_type doubled = size_ <= max_size() / 2 ? 2 * size_ : max_size();
            reallocate_(std::max(doubled, n), size_, pages);
        } else {
            if (pages == Pages::ordinary) keep_ordinary_pages();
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
            reallocate_(n, 0, Pages::host);
        }
        std::fill(data_, data_ + n, value);
        size_ = n;
        written_ = std::max(written_, n);
    }

    void clear() noexcept { size_ = 0; }

    // Keeps the current block on ordinary pages until the buffer moves to
    // another block (large blocks; small ones share the heap's pages).
    void keep_ordinary_pages() noexcept {
        if (!ordinary_pages_ && data_ != nullptr)
            ordinary_pages_ = aligned_block::avoid_huge_pages(data_, capacity_ * sizeof(E));
    }
    // Whether the block was told to stay on ordinary pages.
    bool on_ordinary_pages() const noexcept { return ordinary_pages_; }

private:
    // Moves to a fresh block of cap elements, keeping the first `keep`; the
    // advice comes before the copy writes any page of it.
    void reallocate_(size_type cap, size_type keep, Pages pages) {
        E* fresh = static_cast<E*>(aligned_block::obtain(cap * sizeof(E)));
        const bool ordinary = pages == Pages::ordinary && aligned_block::avoid_huge_pages(fresh, cap * sizeof(E));
        if (keep > 0) std::memcpy(static_cast<void*>(fresh), data_, keep * sizeof(E));
        free_();
        data_ = fresh;
        capacity_ = cap;
        written_ = keep;
        ordinary_pages_ = ordinary;
    }
    void free_() noexcept {
        if (data_ != nullptr) aligned_block::release(data_, capacity_ * sizeof(E));
        data_ = nullptr;
        size_ = 0;
        capacity_ = 0;
        written_ = 0;
        ordinary_pages_ = false;
    }

    E* data_ = nullptr;
    size_type size_ = 0;
    size_type capacity_ = 0;
    // Elements at and past this index have never been written since the block
    // was obtained, and read zero.
    size_type written_ = 0;
    bool ordinary_pages_ = false;
};

// Grows v to at least n elements (never shrinks it).
template <typename V>
inline void grow_to(V& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

// Grows every one of the tables of a fill to at least n elements, on the given
// pages. When the system cannot provide them, throws TableAllocError with the
// bytes of all of them.
template <typename... E>
inline void grow_tables(Pages pages, std::size_t n, AlignedVector<E>&... tables) {
    try {
        (tables.resize(std::max(tables.size(), n), pages), ...);
    } catch (const std::bad_alloc&) {
        throw TableAllocError(((static_cast<double>(n) * sizeof(E)) + ...));
    } catch (const std::length_error&) {
        throw TableAllocError(((static_cast<double>(n) * sizeof(E)) + ...));
    }
}

// The tables of a full fill, which writes all of them: the host's pages.
template <typename... E>
inline void grow_tables(std::size_t n, AlignedVector<E>&... tables) {
    grow_tables(Pages::host, n, tables...);
}

// The tables of a banded fill, which writes a band of each: ordinary pages.
template <typename... E>
inline void grow_band_tables(std::size_t n, AlignedVector<E>&... tables) {
    grow_tables(Pages::ordinary, n, tables...);
}

}  // namespace varkel

namespace varkel {
static_assert(aligned_block_alignment(524287 * sizeof(float)) == 64);
static_assert(aligned_block_alignment(524288 * sizeof(float)) == kLargeBlockBytes);
}  // namespace varkel
