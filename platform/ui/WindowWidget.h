#pragma once
// The Qt window behind a platform Window (runtime-internal).
#include <QMainWindow>

namespace platform {

class Window;

class WindowWidget : public QMainWindow {
public:
    explicit WindowWidget(Window& owner);
    void Detach() { owner_ = nullptr; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    Window* owner_;
};

} // namespace platform
