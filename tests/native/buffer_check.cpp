// Checks the growable DP buffers: alignment of small and large blocks, the
// standard vector's growth rules, zeros wherever a buffer grew (after shrinking,
// in place, and into a new block), untouched pages of large blocks, the pages a
// band's blocks are kept on, and the error of a table request the system cannot
// meet. Exit 0 on success.
//
// With the argument "huge-pages" the process runs where every large anonymous
// mapping is given huge pages unasked (a preloaded library stands in for such a
// host): its large blocks must then carry that advice unless a band uses them.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>

#include "check.hpp"
#include "model/aligned.hpp"

using varkel::AlignedVector;

template <typename E>
static bool all_zero(const AlignedVector<E>& v, size_t from, size_t to) {
    for (size_t k = from; k < to; ++k)
        if (v[k] != E(0)) return false;
    return true;
}

static uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Resident pages of the process, from /proc/self/statm (0 when unreadable).
static long resident_pages() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long size = 0, resident = 0;
    const int got = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    return got == 2 ? resident : 0;
}

// The VmFlags tokens of the mapping that holds p, from /proc/self/smaps, each
// between spaces (" rd wr mr mw me ac nh "); empty when unreadable.
static std::string vm_flags_of(const void* p) {
    std::FILE* f = std::fopen("/proc/self/smaps", "r");
    if (!f) return "";
    const uintptr_t at = address(p);
    char line[1024];
    bool inside = false;
    std::string flags;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long lo = 0, hi = 0;
        char dash = 0;
        if (std::sscanf(line, "%lx%c%lx ", &lo, &dash, &hi) == 3 && dash == '-') {
            inside = lo <= at && at < hi;
        } else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
            std::istringstream tokens(line + 8);
            flags = " ";
            for (std::string t; tokens >> t;) flags += t + " ";
            break;
        }
    }
    std::fclose(f);
    return flags;
}

static bool has_flag(const std::string& flags, const char* flag) {
    return flags.find(std::string(" ") + flag + " ") != std::string::npos;
}

// Whether the kernel knows huge pages for anonymous memory (and so keeps the
// advice about them in VmFlags).
static bool kernel_has_huge_pages() { return access("/sys/kernel/mm/transparent_hugepage/enabled", R_OK) == 0; }

static void check_growth_rules() {
    // 10 -> 11 moves to a block of 20 and zero-fills element 10; 11 -> 15 grows
    // in place and zero-fills 11 .. 14.
    AlignedVector<float> v;
    v.resize(10);
    for (size_t k = 0; k < 10; ++k) v[k] = float(k + 1);
    v.resize(11);
    CHECK(v.capacity() == 20);
    CHECK(v[9] == 10.0f && v[10] == 0.0f);
    v[10] = 7.0f;
    const float* before = v.data();
    v.resize(15);
    CHECK(v.data() == before && v.capacity() == 20);
    CHECK(v[10] == 7.0f && all_zero(v, 11, 15));
    // Shrinking keeps the capacity and the first elements; growing back reads
    // zero where values were written before the shrink, and beyond.
    for (size_t k = 0; k < 15; ++k) v[k] = -1.0f;
    v.resize(4);
    CHECK(v.size() == 4 && v.capacity() == 20 && v[3] == -1.0f);
    v.resize(20);
    CHECK(v.data() == before && v[3] == -1.0f && all_zero(v, 4, 20));
    // Past the capacity: max(2 x size, n).
    v.resize(50);
    CHECK(v.capacity() == 50 && v[3] == -1.0f && all_zero(v, 4, 50));
    v.resize(51);
    CHECK(v.capacity() == 100 && all_zero(v, 50, 51));
    // assign: a block of exactly n when it must grow, in place otherwise.
    AlignedVector<double> d;
    d.assign(7, 2.5);
    CHECK(d.size() == 7 && d.capacity() == 7 && d[6] == 2.5);
    d.assign(3, -1.0);
    CHECK(d.size() == 3 && d.capacity() == 7 && d[2] == -1.0);
    d.resize(7);
    CHECK(all_zero(d, 3, 7));
    // Copies and moves.
    AlignedVector<double> c(d);
    CHECK(c.size() == 7 && c[0] == -1.0 && c.data() != d.data());
    AlignedVector<double> m(std::move(c));
    CHECK(m.size() == 7 && c.size() == 0 && c.data() == nullptr);
    m = d;
    CHECK(m.size() == 7 && m[2] == -1.0);
}

static void check_alignment() {
    AlignedVector<float> small(524287);  // 2,097,148 bytes
    AlignedVector<float> large(524288);  // 2,097,152 bytes
    CHECK(address(small.data()) % 64 == 0);
    CHECK(address(large.data()) % 2097152 == 0);
    CHECK(all_zero(small, 0, small.size()) && all_zero(large, 0, large.size()));
    AlignedVector<uint8_t> bytes(3);
    CHECK(address(bytes.data()) % 64 == 0);
}

static void check_large_blocks() {
    // A large buffer that grows holds zeros, keeps what was written, and after
    // a shrink reads zero again where it grows back.
    AlignedVector<double> t;
    t.resize(1 << 20);
    for (size_t k = 0; k < t.size(); k += 4096) t[k] = double(k);
    t.resize(3 << 20);
    CHECK(t[4096] == 4096.0 && all_zero(t, 1 << 20, 3 << 20));
    t.resize(100);
    t.resize(3 << 20);
    CHECK(t[0] == 0.0 && t[99] == 0.0 && all_zero(t, 100, 3 << 20));
    // Growing a band's table of 256 MiB writes none of its pages, and writing
    // one cell per 64 KiB row brings in one page per row, on every host.
    const long page = sysconf(_SC_PAGESIZE);
    const long before = resident_pages();
#if defined(__linux__)
    CHECK(before > 0 && page > 0);  // /proc is there: the page counts must be read
#endif
    if (before > 0 && page > 0) {
        AlignedVector<double> table;
        varkel::grow_band_tables(size_t{1} << 25, table);
        const long grown = resident_pages();
        CHECK(grown - before < (8L << 20) / page);
        for (size_t row = 0; row < table.size(); row += 8192) table[row] = 1.0;
        const long written = resident_pages();
        CHECK(written - grown >= 4096 && written - grown < 4096 + (8L << 20) / page);
    }
}

// A block a band uses is kept on ordinary pages; any other keeps what the host
// gives: no advice of ours, or the huge pages given unasked ("huge-pages").
static void check_pages(bool huge_host) {
#if defined(__linux__)
    if (!kernel_has_huge_pages()) return;
    const auto host_pages = [&](const void* p) {
        const std::string flags = vm_flags_of(p);
        return !flags.empty() && !has_flag(flags, "nh") && has_flag(flags, "hg") == huge_host;
    };
    const auto ordinary_pages = [&](const void* p) {
        const std::string flags = vm_flags_of(p);
        return has_flag(flags, "nh") && !has_flag(flags, "hg");
    };
    const size_t n = size_t{1} << 20;  // 8 MiB of doubles
    AlignedVector<double> full, band;
    varkel::grow_tables(n, full);
    varkel::grow_band_tables(n, band);
    CHECK(host_pages(full.data()) && !full.on_ordinary_pages());
    CHECK(ordinary_pages(band.data()) && band.on_ordinary_pages());
    // A band on a block a full fill grew: the advice reaches the whole block.
    varkel::grow_band_tables(n / 2, full);
    CHECK(ordinary_pages(full.data()) && ordinary_pages(full.data() + full.capacity() - 1));
    // The advice holds within the block, and leaves with it: a full fill that
    // moves a band's buffer to a larger block gets the host's pages again, and
    // a band that moves it keeps ordinary ones.
    varkel::grow_tables(n, band);
    CHECK(ordinary_pages(band.data()));
    varkel::grow_tables(3 * n, band);
    CHECK(host_pages(band.data()) && !band.on_ordinary_pages());
    band[0] = 5.0;
    varkel::grow_band_tables(7 * n, band);
    CHECK(ordinary_pages(band.data()) && ordinary_pages(band.data() + 7 * n - 1) && band[0] == 5.0);
    CHECK(all_zero(band, 1, 7 * n));
    // Small blocks share the heap's pages and take no advice; moves and swaps
    // carry it with the block.
    AlignedVector<double> small;
    varkel::grow_band_tables(100, small);
    CHECK(!small.on_ordinary_pages());
    AlignedVector<double> moved(std::move(band));
    CHECK(moved.on_ordinary_pages() && !band.on_ordinary_pages());
    moved.swap(full);
    CHECK(full.on_ordinary_pages() && moved.on_ordinary_pages());
#else
    (void)huge_host;
#endif
}

static void check_table_error() {
    // A request no system can meet: TableAllocError (a bad_alloc) whose text
    // gives the bytes of every table the fill grows, 17 a cell (2^56 cells are
    // 17 * 2^26 GiB).
    AlignedVector<double> a, b;
    AlignedVector<uint8_t> c;
    const size_t n = size_t{1} << 56;
    bool thrown = false;
    try {
        varkel::grow_tables(n, a, b, c);
    } catch (const varkel::TableAllocError& e) {
        thrown = true;
        CHECK(!e.named());
        const std::string text = e.what();
        CHECK(text.rfind("varkel: the pair needs 1140850688.000000 GiB of DP tables;", 0) == 0);
        const varkel::TableAllocError named = e.naming("pair 20", 3, 4);
        CHECK(named.named());
        CHECK(std::string(named.what()) ==
              "varkel: pair 20 needs 1140850688.000000 GiB of DP tables (3 x 4 letters); the system "
              "cannot provide that much memory");
    }
    CHECK(thrown);
    CHECK(a.size() == 0 && b.size() == 0 && c.size() == 0);
    // Past the largest size a buffer can address: the same error.
    thrown = false;
    try {
        varkel::grow_tables(AlignedVector<double>::max_size() + 1, a);
    } catch (const varkel::TableAllocError&) {
        thrown = true;
    }
    CHECK(thrown);
}

int main(int argc, char** argv) {
    const bool huge_host = argc > 1 && std::strcmp(argv[1], "huge-pages") == 0;
    check_growth_rules();
    check_alignment();
    check_large_blocks();
    check_pages(huge_host);
    check_table_error();
    if (failures) {
        std::printf("%d checks failed\n", failures);
        return 1;
    }
    std::printf("all checks passed\n");
    return 0;
}
