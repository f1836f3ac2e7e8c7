#pragma once
#include <cstdint>

namespace platform {

// A display screen; screen 0 is the main screen.
class Screen {
public:
    explicit Screen(int64_t index) : index_(index) {}
    int64_t Width() const;
    int64_t Height() const;

    // For testing only: report this size for screen 0 (0, 0 restores the real size).
    static void SetMainScreenSizeForTesting(int64_t width, int64_t height);

private:
    int64_t index_;
};

} // namespace platform
