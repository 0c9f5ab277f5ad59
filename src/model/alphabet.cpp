/*
 * Builds and interns alphabets, each mapping up to 127 ASCII symbol bytes to codes 0..N-1 through
 * a 256-entry table, and formats the errors raised when a byte has no code. Alphabet::get is the
 * only way to obtain an instance. It looks the symbol string up in a process-wide map under a
 * mutex and constructs an alphabet on a miss, so equal symbol strings always yield the same object
 * and alphabets can be compared by address.
 */
#include "model/alphabet.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "model/text.hpp"

namespace varkel {

Alphabet::Alphabet(std::string_view symbols) : symbols_(symbols) {
    if (symbols_.empty()) throw std::invalid_argument("varkel: alphabet must be non-empty");
    // The cap matches the ASCII rule below: 128 byte values lie under 0x80, and without the
    // reserved '-' at most 127 distinct symbols remain.
    if (symbols_.size() > 127) throw std::invalid_argument("varkel: alphabet may have at most 127 symbols");
    size_ = static_cast<int32_t>(symbols_.size());
    // Every byte starts unmapped (-1). index_of and contains treat a negative code as absent, and
    // the duplicate check below relies on it.
    for (auto& e : code_) e = -1;
    for (int32_t i = 0; i < size_; ++i) {
        const unsigned char c = static_cast<unsigned char>(symbols_[i]);
        if (c >= 0x80)
            throw std::invalid_argument(
                "varkel: alphabet symbols must be ASCII; got a byte >= 0x80 (a non-ASCII character encoded as UTF-8?)");
        if (c == '-')
            throw std::invalid_argument(
                "varkel: '-' cannot be an alphabet symbol; it is reserved as the gap marker in aligned sequences");
        if (code_[c] >= 0)
            throw std::invalid_argument("varkel: duplicate symbol '" + quote_byte(c) + "' in alphabet " +
                                        dquote(symbols_));
        code_[c] = static_cast<int16_t>(i);
    }
}

namespace {
std::mutex registry_mutex;
std::map<std::string, const Alphabet*, std::less<>>& registry() {
    static std::map<std::string, const Alphabet*, std::less<>> map;
    return map;
}
}  // namespace

const Alphabet& Alphabet::get(std::string_view symbols) {
    auto& map = registry();
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto it = map.find(symbols);
    if (it != map.end()) return *it->second;
    // The unique_ptr frees the new alphabet if emplace throws; ownership is released only after
    // the map holds the pointer.
    std::unique_ptr<Alphabet> fresh(new Alphabet(symbols));
    map.emplace(std::string(symbols), fresh.get());
    // Interned for the life of the process: never freed.
    return *fresh.release();
}

void throw_not_in_alphabet_at(const Alphabet& alphabet, unsigned char c, size_t position) {
    throw std::invalid_argument("varkel: character '" + quote_byte(c) + "' (0x" + hex2(c) + ") at position " +
                                std::to_string(position) + " is not in alphabet " + dquote(alphabet.symbols()));
}

void throw_not_in_alphabet(const Alphabet& alphabet, unsigned char c) {
    throw std::invalid_argument("varkel: character '" + quote_byte(c) + "' is not in alphabet " +
                                dquote(alphabet.symbols()));
}

}  // namespace varkel
