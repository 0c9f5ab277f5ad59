#pragma once
// Small text helpers shared by the error messages of the core.
#include <cstdio>
#include <string>
#include <string_view>

namespace varkel {

// A byte as it appears between quotes in a message: printable ASCII stays as it
// is, anything else is written as \xHH so that every message is valid UTF-8.
inline std::string quote_byte(unsigned char c) {
    if (c >= 0x20 && c < 0x7f) return std::string(1, static_cast<char>(c));
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    return buf;
}

// Two lower-case hexadecimal digits.
inline std::string hex2(unsigned char c) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", c);
    return buf;
}

// A floating-point value printed with six decimals, as printf "%f".
inline std::string fmt_f6(double v) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

inline std::string dquote(std::string_view s) {
    std::string r;
    r.reserve(s.size() + 2);
    r += '"';
    r += s;
    r += '"';
    return r;
}

}  // namespace varkel
