#include "batch/workers.hpp"

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

namespace varkel {

namespace {

// Reads the first integer of a small sysfs file; false when there is none.
bool read_int_file(const std::filesystem::path& path, long& out) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    const bool ok = std::fscanf(f, "%ld", &out) == 1;
    std::fclose(f);
    return ok;
}

// The number of distinct (package, core) pairs of the CPU topology in sysfs;
// 0 when the topology cannot be read.
int32_t physical_core_count() {
    try {
        namespace fs = std::filesystem;
        const fs::path root("/sys/devices/system/cpu");
        std::error_code ec;
        fs::directory_iterator it(root, ec);
        if (ec) return 0;
        std::set<std::pair<long, long>> cores;
        for (const fs::directory_entry& entry : it) {
            const std::string name = entry.path().filename().string();
            if (name.size() < 4 || name.compare(0, 3, "cpu") != 0) continue;
            if (name.find_first_not_of("0123456789", 3) != std::string::npos) continue;
            long package = 0;
            long core = 0;
            if (!read_int_file(entry.path() / "topology" / "physical_package_id", package)) continue;
            if (!read_int_file(entry.path() / "topology" / "core_id", core)) continue;
            cores.emplace(package, core);
        }
        return static_cast<int32_t>(cores.size());
    } catch (...) {
        return 0;
    }
}

int32_t compute_default_thread_count() {
    const int32_t cores = physical_core_count();
    if (cores > 0) return cores;
    const unsigned hw = std::thread::hardware_concurrency();
    if (hw == 0) return 1;
    return hw > 0x7fffffffu ? 0x7fffffff : static_cast<int32_t>(hw);
}

}  // namespace

int32_t default_thread_count() {
    static const int32_t count = compute_default_thread_count();
    return count;
}

}  // namespace varkel
