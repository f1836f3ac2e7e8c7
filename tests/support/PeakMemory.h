#pragma once
// What one call costs in memory at its peak, whatever the tests before it in the same
// process left behind: the process's peak resident size (VmHWM) is reset to its
// present size (writing "5" to /proc/self/clear_refs), the call runs, and the growth
// of the peak over the size before the call is returned, in MiB.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

namespace testing_support {

// A value of /proc/self/status in KiB ("VmRSS", "VmHWM").
inline uint64_t ProcStatusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stoull(line.substr(key.size()));
    }
    ADD_FAILURE() << "no " << field << " in /proc/self/status";
    return 0;
}

inline double PeakGrowthMiB(const std::function<void()>& call)
{
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    const uint64_t before = ProcStatusKiB("VmRSS");
    EXPECT_LE(ProcStatusKiB("VmHWM"), before + 1024) << "the peak resident size could not be reset";
    call();
    const uint64_t peak = ProcStatusKiB("VmHWM");
    return peak > before ? static_cast<double>(peak - before) / 1024.0 : 0.0;
}

} // namespace testing_support
