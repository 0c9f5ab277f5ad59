#pragma once
// Interned alphabets: one object per symbol string for the life of the process.
#include <cstdint>
#include <string>
#include <string_view>

namespace varkel {

class Alphabet {
public:
    // The interned alphabet for exactly this byte string (created on first request).
    static const Alphabet& get(std::string_view symbols);

    int32_t size() const { return size_; }
    int index_of(unsigned char c) const { return code_[c]; }
    int index_of(char c) const { return code_[static_cast<unsigned char>(c)]; }
    bool contains(char c) const { return index_of(c) >= 0; }
    const std::string& symbols() const { return symbols_; }
    const int16_t* code_table() const { return code_; }

    Alphabet(const Alphabet&) = delete;
    Alphabet& operator=(const Alphabet&) = delete;

private:
    explicit Alphabet(std::string_view symbols);
    std::string symbols_;
    int32_t size_ = 0;
    int16_t code_[256];
};

// The positioned and the short "not in alphabet" errors (invalid_argument).
[[noreturn]] void throw_not_in_alphabet_at(const Alphabet& alphabet, unsigned char c, size_t position);
[[noreturn]] void throw_not_in_alphabet(const Alphabet& alphabet, unsigned char c);

}  // namespace varkel
