// The runtime's timers against the clock, and the three-button dialog as Qt
// shows it (no recorder): what its cancel gesture returns.
#include "platform/app/MessageDialog.h"
#include "platform/app/Seam.h"
#include "platform/ui/Timer.h"
#include "platform/ui/Window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace platform;

namespace {

class BareWindow : public Window {
public:
    static constexpr const char* kQualifiedName = "PlatformUiTest.BareWindow";
    BareWindow() : Window(kQualifiedName) {}

protected:
    void Layout() override { SetDesignSize(200, 100); }
    void CreateControls() override {}
};

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Timer::SetManualForTesting(false);
        window = SharedInstance<BareWindow>();
    }
    void TearDown() override { Window::CloseAllForTesting(); }

    BareWindow* window = nullptr;
};

// Timers started together with periods a few milliseconds apart: each fires
// once, and none before its period has gone by on the monotonic clock.
TEST_F(TimerTest, AOneShotTimerNeverFiresBeforeItsPeriod)
{
    struct Run {
        int64_t periodMs;
        QElapsedTimer clock;
        std::vector<qint64> firedAtNs;
    };
    std::vector<Run> runs(12);
    for (size_t i = 0; i < runs.size(); ++i) {
        Run& run = runs[i];
        run.periodMs = 200 + static_cast<int64_t>(i) * 23;
        auto* timer = window->AddControl<Timer>("T" + std::to_string(i));
        timer->Period(run.periodMs);
        timer->Action = [&run](Timer&) { run.firedAtNs.push_back(run.clock.nsecsElapsed()); };
        run.clock.start();
        timer->Mode(1);
    }

    auto allFired = [&] {
        return std::all_of(runs.begin(), runs.end(), [](const Run& r) { return !r.firedAtNs.empty(); });
    };
    QElapsedTimer total;
    total.start();
    while (!allFired() && total.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const qint64 lastFired = total.elapsed();
    while (total.elapsed() < lastFired + 300) // a one-shot timer fires once
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    for (const Run& run : runs) {
        SCOPED_TRACE("period " + std::to_string(run.periodMs) + " ms");
        ASSERT_EQ(run.firedAtNs.size(), 1u);
        EXPECT_GE(run.firedAtNs.front(), run.periodMs * 1'000'000) << "fired early";
    }
}

// The dialog of the update check in its two forms, driven on screen.
class UpdateDialogTest : public ::testing::TestWithParam<bool> {
protected:
    // Shows the dialog and, once it is up, does `gesture` to it. Returns the
    // button ShowModal answered with; `stuck` tells whether the gesture left
    // the dialog open (it is then closed by its first button, after a while).
    MessageDialogButton* Show(MessageDialog& d, const std::function<void(QMessageBox&)>& gesture, bool& stuck)
    {
        stuck = false;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            QPointer<QMessageBox> open(box);
            gesture(*box);
            QTimer::singleShot(500, [&stuck, open] {
                if (open && open->isVisible()) {
                    stuck = true;
                    open->buttons().first()->click();
                }
            });
        });
        return d.ShowModal();
    }

    static MessageDialog UpdateDialog(bool obbligoQuit)
    {
        MessageDialog d;
        d.Icon = 1;
        d.ActionButton.Caption = "Scarica";
        d.CancelButton.Visible = false;
        d.AlternateActionButton.Visible = !obbligoQuit;
        d.AlternateActionButton.Caption = "Più tardi";
        d.Message = "È disponibile una nuova versione di KorvathBrelvo 2024.1.0";
        d.Explanation = obbligoQuit ? "AGGIORNAMENTO OBBLIGATORIO" : "Vuoi scaricarla?";
        return d;
    }
};

TEST_P(UpdateDialogTest, EscapeOrClosingTheWindowAnswersWithNoButton)
{
    const bool obbligoQuit = GetParam();
    struct Gesture {
        const char* name;
        std::function<void(QMessageBox&)> act;
    };
    const Gesture gestures[] = {
        {"Escape", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }},
        {"close request", [](QMessageBox& box) { box.close(); }},
    };
    for (const Gesture& g : gestures) {
        SCOPED_TRACE(g.name);
        MessageDialog d = UpdateDialog(obbligoQuit);
        bool stuck = false;
        EXPECT_EQ(Show(d, g.act, stuck), nullptr);
        EXPECT_FALSE(stuck) << "the dialog stayed open";
    }

    // It shows its visible buttons only, and they still answer with themselves.
    MessageDialog d = UpdateDialog(obbligoQuit);
    bool stuck = false;
    QStringList shown;
    Show(
        d,
        [&shown](QMessageBox& box) {
            for (QAbstractButton* b : box.buttons())
                if (b->isVisible())
                    shown << b->text();
            box.buttons().first()->click();
        },
        stuck);
    shown.sort();
    const QStringList expected = obbligoQuit ? QStringList{"Scarica"} : QStringList{"Più tardi", "Scarica"};
    EXPECT_EQ(shown, expected);
    auto clickByCaption = [](const char* caption) {
        return [caption](QMessageBox& box) {
            for (QAbstractButton* b : box.buttons())
                if (b->isVisible() && b->text() == QString::fromUtf8(caption))
                    b->click();
        };
    };
    EXPECT_EQ(Show(d, clickByCaption("Scarica"), stuck), &d.ActionButton);
    if (!obbligoQuit) {
        EXPECT_EQ(Show(d, clickByCaption("Più tardi"), stuck), &d.AlternateActionButton);
    }
    EXPECT_FALSE(stuck);
}

INSTANTIATE_TEST_SUITE_P(Forms, UpdateDialogTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Mandatory" : "Optional";
                         });

} // namespace
