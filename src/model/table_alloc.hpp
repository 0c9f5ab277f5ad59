#pragma once
// A request for DP tables that the system cannot meet. It is a bad_alloc (a
// MemoryError in Python) whose text says how much memory the tables of the
// pair need, and, once a job has caught it, which pair that is.
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "model/text.hpp"

namespace varkel {

class TableAllocError : public std::bad_alloc {
public:
    // Tables of `bytes` bytes in all could not be had, for a pair not yet named.
    explicit TableAllocError(double bytes)
        : bytes_(bytes),
          named_(false),
          text_(std::make_shared<const std::string>("varkel: the pair needs " + gib_(bytes) + " GiB of DP tables" +
                                                    kTail)) {}

    const char* what() const noexcept override { return text_->c_str(); }
    // Whether the text names the pair already.
    bool named() const noexcept { return named_; }

    // The same request, its text naming the pair (who: "pair 20", "the pair")
    // and its lengths.
    TableAllocError naming(const std::string& who, uint64_t len_a, uint64_t len_b) const {
        return TableAllocError(bytes_, "varkel: " + who + " needs " + gib_(bytes_) + " GiB of DP tables (" +
                                           std::to_string(len_a) + " x " + std::to_string(len_b) + " letters)" +
                                           kTail);
    }

private:
    static constexpr const char* kTail = "; the system cannot provide that much memory";

    TableAllocError(double bytes, std::string text)
        : bytes_(bytes), named_(true), text_(std::make_shared<const std::string>(std::move(text))) {}
    static std::string gib_(double bytes) { return fmt_f6(bytes / 1073741824.0); }

    double bytes_;
    bool named_;
    // Shared, so that copying the exception cannot throw.
    std::shared_ptr<const std::string> text_;
};

// Rethrows the error in flight naming its pair, unless it names one already.
// Call only from a handler of TableAllocError.
[[noreturn]] inline void rethrow_naming_pair(const TableAllocError& e, const std::string& who, uint64_t len_a,
                                             uint64_t len_b) {
    if (e.named()) throw;
    throw e.naming(who, len_a, len_b);
}

}  // namespace varkel
