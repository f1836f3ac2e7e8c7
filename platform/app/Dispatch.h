#pragma once
#include <functional>

namespace platform {

// Runs a routine of the program on behalf of the runtime (an event handler, a
// timer's action, a start-up callback). An exception that escapes it goes to
// the runtime's unhandled-exception report instead of unwinding through Qt.
void Dispatch(const std::function<void()>& fn);

} // namespace platform
