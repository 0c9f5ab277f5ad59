/*
 * Turns two gapped alignment strings into text blocks of at most width columns: the A row, a marks
 * row ('|' for a match, '.' for a mismatch, a space at a gap) and the B row.
 */
#include "dp/format.hpp"

#include <algorithm>

namespace varkel {

std::string format_alignment(std::string_view aligned_a, std::string_view aligned_b, int32_t width) {
    // Only the columns both strings have are formatted.
    const size_t L = std::min(aligned_a.size(), aligned_b.size());
    std::string marks(L, ' ');
    for (size_t k = 0; k < L; ++k) {
        const char a = aligned_a[k];
        const char b = aligned_b[k];
        if (a == '-' || b == '-') marks[k] = ' ';
        else marks[k] = a == b ? '|' : '.';
    }
    // A width below 1 puts all L columns in one block.
    const size_t w = width < 1 ? L : static_cast<size_t>(width);
    std::string out;
    out.reserve(3 * L + 4 * (L / (w ? w : 1) + 1));
    for (size_t pos = 0; pos < L; pos += w) {
        const size_t len = std::min(w, L - pos);
        out.append(aligned_a.substr(pos, len));
        out += '\n';
        out.append(marks, pos, len);
        out += '\n';
        out.append(aligned_b.substr(pos, len));
        // A blank line separates blocks, with none after the last.
        if (pos + len < L) out += "\n\n";
    }
    return out;
}

}  // namespace varkel
