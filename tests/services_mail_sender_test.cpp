// The outgoing-mail service without a server: the mail state and its sender,
// the main window's mail timers, the sending socket's handlers and the
// sending-status window.
#include "platform/app/Exceptions.h"
#include "platform/net/EmailMessage.h"
#include "platform/text/Text.h"
#include "services/FinestraStatoInvioMail.h"
#include "services/InviaCodaMail.h"
#include "services/InvioMailS.h"
#include "services/StatoMail.h"
#include "support/MailFixture.h"
#include "workbench/FinestraPrincipale.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace platform;
using StatoMail::ListaMail;
using testing_support::Mail;
using testing_support::StatoAperto;

namespace {

// Fixture for the mail tests that adds one helper for setting the shared mail state.
class MailTest : public testing_support::MailFixture {
protected:
    // Writes the waiting queue, the list in flight and the sending flag inside a single
    // StatoMail::Passo callback, so each test starts from exactly these three values, whatever an
    // earlier step left.
    void ImpostaStato(const ListaMail& coda, const ListaMail& inInvio, bool inCorso)
    {
        StatoMail::Passo([&](StatoMail::Stato& s) {
            s.CodaMail = coda;
            s.MailInInvio = inInvio;
            s.InvioInCorso = inCorso;
        });
    }
};

// ---------------------------------------------------------------------------
// The sender's timer and the mail thread

TEST_F(MailTest, TickWithEmptyQueueClearsTheSendAndStopsTheStatusTimer)
{
    // A mail left in the in-flight list from an earlier run. With an empty queue and the flag
    // down, the tick must clear it.
    const auto vecchio = Mail("gia inviato");
    ImpostaStato({}, {vecchio}, false);
    // Switched on so the check below can show the tick switching the status timer back off (mode
    // 0).
    principale->TimerFinestraInvioMail()->Mode(2);

    Tick();

    EXPECT_TRUE(StatoMail::MailInInvio().empty());
    EXPECT_TRUE(StatoMail::CodaMail().empty());
    EXPECT_FALSE(StatoMail::InvioInCorso());
    EXPECT_EQ(principale->TimerFinestraInvioMail()->Mode(), 0);
    EXPECT_EQ(StatoAperto(), nullptr);
    // Google Test builds the streamed message only when the expectation fails, so front() is
    // reached only when the log is not empty.
    EXPECT_TRUE(recorder.log.empty()) << recorder.log.front().second;
}

TEST_F(MailTest, TickWhileSendingStartsNoRun)
{
    // A queue that a run would take: while the flag is up it stays where it is.
    const auto a = Mail("A");
    const auto b = Mail("B");
    ImpostaStato({a}, {b}, true);

    // _CallAction runs the timer's action at once, without waiting for its period.
    principale->TimerInvioMail()->_CallAction();
    EXPECT_FALSE(principale->ThreadInvioMail()->IsRunning());
    // Waiting here means a run started by mistake would finish before the state is checked, so the
    // checks below see its effect.
    principale->ThreadInvioMail()->Wait();

    EXPECT_EQ(StatoMail::CodaMail(), ListaMail{a});
    EXPECT_EQ(StatoMail::MailInInvio(), ListaMail{b});
    EXPECT_TRUE(StatoMail::InvioInCorso());
}

TEST_F(MailTest, ASecondStartOfTheRunningMailThreadIsIgnored)
{
    // The handler below replaces the thread's work and counts its runs. It also counts how many of
    // them are inside it at once (insieme), keeping the highest such count in massimo.
    Thread* thread = principale->ThreadInvioMail();
    std::mutex m;
    std::condition_variable cv;
    bool rilascia = false;
    std::atomic<int> runs{0};
    std::atomic<int> insieme{0};
    std::atomic<int> massimo{0};
    thread->RunHandler = [&](Thread&) {
        const int ora = ++insieme;
        massimo = std::max(massimo.load(), ora);
        ++runs;
        std::unique_lock lock(m);
        // Each run blocks here until rilascia is set, so the first run is still going when the
        // extra Run calls are made.
        cv.wait(lock, [&] { return rilascia; });
        --insieme;
    };

    // The flag is set under the mutex before notify_all, so a handler between its predicate check
    // and its wait cannot miss the wake-up.
    const auto rilasciaRun = [&] {
        {
            std::lock_guard lock(m);
            rilascia = true;
        }
        cv.notify_all();
    };
    // A failed check below ends the test early: the run is let go and waited
    // for all the same, or the fixture's join would wait for ever (and the
    // run would outlive the variables it uses).
    struct AllaFine {
        std::function<void()> fai;
        ~AllaFine() { fai(); }
    } rilasciaComunque{[&] {
        rilasciaRun();
        thread->Wait();
    }};

    thread->Run();
    QElapsedTimer t;
    t.start();
    // Spins for up to 5000 ms until the handler has started. The ASSERT then ends the test if it
    // never did.
    while (runs.load() == 0 && t.elapsed() < 5000)
        std::this_thread::yield();
    ASSERT_EQ(runs.load(), 1);
    thread->Run(); // still running: ignored
    thread->Run();
    rilasciaRun();
    thread->Wait();

    // One run and a peak of one show that the two extra Run calls neither queued a second run nor
    // overlapped the first.
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(massimo.load(), 1);
    // rilascia is still true, so this run's handler passes its wait at once. The Wait in
    // rilasciaComunque's destructor then returns without blocking.
    thread->Run(); // after the end a new run starts
    thread->Wait();
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(MailTest, AWindowOperationFromAnotherThreadRaisesThreadAccessingUI)
{
    FinestraStatoInvioMail* finestra = SharedInstance<FinestraStatoInvioMail>();
    bool labelThrew = false, closeThrew = false, showThrew = false;
    // Every UI call from this std::thread must throw ThreadAccessingUIException. The flags it
    // writes are read only after join.
    std::thread altro([&] {
        try {
            (void)finestra->TestoErrore()->Text();
        } catch (const ThreadAccessingUIException&) {
            labelThrew = true;
        }
        try {
            MessageDialog::Show("dal thread");
        } catch (const ThreadAccessingUIException&) {
            showThrew = true;
        }
        try {
            finestra->Close();
        } catch (const ThreadAccessingUIException&) {
            closeThrew = true;
        }
    });
    altro.join();
    EXPECT_TRUE(labelThrew);
    EXPECT_TRUE(showThrew);
    EXPECT_TRUE(closeThrew);
    // The window still open and no message recorded show that each call threw before having any
    // effect.
    EXPECT_EQ(StatoAperto(), finestra);
    EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(MailTest, TheMailThreadSwitchesTheStatusTimerOnTheUIThread)
{
    // The sender's run on the mail thread; its switch of the status timer is
    // carried out by the UI thread when the event loop runs.
    principale->TimerFinestraInvioMail()->Mode(2);
    // InviaCodaMail runs on a plain std::thread, not on the UI thread. The timer's mode is checked
    // only after Pump has run the event loop.
    std::thread mailThread([] { InviaCodaMail(); });
    mailThread.join();
    Pump();
    EXPECT_EQ(principale->TimerFinestraInvioMail()->Mode(), 0);
    EXPECT_TRUE(recorder.log.empty()) << recorder.log.front().second;
}

// ---------------------------------------------------------------------------
// The status timer of the main window

TEST_F(MailTest, StatusTimerWhileSendingShowsTheWindowWithTheSendsRange)
{
    // Three mails in the send, so the bar's maximum must become 3.
    ImpostaStato({}, {Mail("A"), Mail("B"), Mail("C")}, true);
    // The socket may already have counted messages into an open window.
    FinestraStatoInvioMail* prima = SharedInstance<FinestraStatoInvioMail>();
    // Set to 2 so the check below shows the timer resetting the bar to 0 on the window that is
    // already open.
    prima->BarraProgresso()->Value(2);
    Timer* timer = principale->TimerFinestraInvioMail();
    timer->Mode(2);

    // _CallAction answers true while the timer is on. It answers false at the end, once the action
    // has set the mode to 0.
    ASSERT_TRUE(timer->_CallAction());

    FinestraStatoInvioMail* finestra = StatoAperto();
    ASSERT_EQ(finestra, prima);
    EXPECT_TRUE(finestra->IsVisible());
    EXPECT_EQ(finestra->BarraProgresso()->Maximum(), 3);
    EXPECT_EQ(finestra->BarraProgresso()->Value(), 0.0);
    EXPECT_EQ(timer->Mode(), 0);
    EXPECT_FALSE(timer->_CallAction()); // it does not fire again during this send
}

TEST_F(MailTest, StatusTimerWhileIdleDoesNothingAndKeepsRepeating)
{
    // Flag down with a mail still in flight: the repeating timer opens no window and stays at mode
    // 2.
    ImpostaStato({}, {Mail("A")}, false);
    Timer* timer = principale->TimerFinestraInvioMail();
    timer->Mode(2);

    ASSERT_TRUE(timer->_CallAction());

    EXPECT_EQ(StatoAperto(), nullptr);
    EXPECT_EQ(timer->Mode(), 2);
}

// ---------------------------------------------------------------------------
// The sending-status window

TEST_F(MailTest, StatusWindowOpensOverTheMainWindowsBottomLeftCorner)
{
    // The expected place is left + 5 and top + height − 102, where 102 is the status window's
    // height. Example from the first case: left 100 + 5 = 105, and top 80 + 600 − 102 = 578.
    struct Case {
        int64_t left, top, height, expectedLeft, expectedTop;
    };
    const Case cases[] = {
        {100, 80, 600, 105, 578},
        {0, 0, 750, 5, 648},
        {-40, 30, 600, -35, 528},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.left) + "," + std::to_string(c.top) + " h" + std::to_string(c.height));
        principale->Height(c.height);
        principale->Left(c.left);
        principale->Top(c.top);
        // Makes sure the main window took the requested height, so the expected top is computed
        // from the height actually in use.
        ASSERT_EQ(principale->Height(), c.height);

        FinestraStatoInvioMail* finestra = SharedInstance<FinestraStatoInvioMail>();
        EXPECT_EQ(finestra->Height(), 102);
        EXPECT_EQ(finestra->Left(), c.expectedLeft);
        EXPECT_EQ(finestra->Top(), c.expectedTop);

        // Placed once: it does not follow the main window.
        principale->Left(c.left + 200);
        principale->Top(c.top + 50);
        EXPECT_EQ(finestra->Left(), c.expectedLeft);
        EXPECT_EQ(finestra->Top(), c.expectedTop);
        // Closing and pumping lets the next case's SharedInstance create a new window and place it
        // again.
        finestra->Close();
        Pump();
    }
}

TEST_F(MailTest, FreshStatusWindowShowsOnlyTheProgressBar)
{
    FinestraStatoInvioMail* finestra = SharedInstance<FinestraStatoInvioMail>();
    EXPECT_EQ(finestra->Title(), "Invio email in corso, attendere...");
    EXPECT_EQ(finestra->Width(), 422);
    EXPECT_TRUE(finestra->BarraProgresso()->Visible());
    EXPECT_EQ(finestra->BarraProgresso()->Maximum(), 100);
    EXPECT_EQ(finestra->BarraProgresso()->Value(), 0.0);
    EXPECT_FALSE(finestra->TestoErrore()->Visible());
    EXPECT_EQ(finestra->TestoErrore()->Text(), "Errore invio. Riento connessione.");
    EXPECT_EQ(finestra->TestoErrore()->HelpTag(), "");
    EXPECT_FALSE(finestra->BottoneAnnullaInvio()->Visible());
    EXPECT_EQ(finestra->BottoneAnnullaInvio()->Caption(), "Annulla invio");
    // Timer1 is a one-shot (mode 1) with a 60000 ms period; the next test relies on this.
    EXPECT_EQ(finestra->Timer1()->Mode(), 1);
    EXPECT_EQ(finestra->Timer1()->Period(), 60000);
}

TEST_F(MailTest, CancelButtonAppearsAfterAMinuteAndStays)
{
    FinestraStatoInvioMail* finestra = SharedInstance<FinestraStatoInvioMail>();
    // Runs the one-minute action at once. Afterwards the mode is 0, so a second call does nothing
    // and the button stays as it is.
    ASSERT_TRUE(finestra->Timer1()->_CallAction());
    EXPECT_TRUE(finestra->BottoneAnnullaInvio()->Visible());
    EXPECT_FALSE(finestra->TestoErrore()->Visible());
    EXPECT_EQ(finestra->Timer1()->Mode(), 0); // fires once
    EXPECT_FALSE(finestra->Timer1()->_CallAction());
    EXPECT_TRUE(finestra->BottoneAnnullaInvio()->Visible());
}

TEST_F(MailTest, CancelButtonEndsTheSendWithoutTouchingTheQueues)
{
    const auto a = Mail("A");
    const auto b = Mail("B");
    ImpostaStato({a}, {b}, true);
    FinestraStatoInvioMail* finestra = SharedInstance<FinestraStatoInvioMail>();
    // Fires Timer1 first so the cancel button is shown before it is pushed.
    finestra->Timer1()->_CallAction();

    finestra->BottoneAnnullaInvio()->Push();

    EXPECT_FALSE(StatoMail::InvioInCorso());
    EXPECT_EQ(StatoAperto(), nullptr);
    EXPECT_EQ(StatoMail::CodaMail(), ListaMail{a});
    EXPECT_EQ(StatoMail::MailInInvio(), ListaMail{b});

    // A window named again afterwards starts afresh.
    FinestraStatoInvioMail* nuova = SharedInstance<FinestraStatoInvioMail>();
    EXPECT_FALSE(nuova->BottoneAnnullaInvio()->Visible());
    EXPECT_EQ(nuova->Timer1()->Mode(), 1);
}

// ---------------------------------------------------------------------------
// The sending socket's handlers, raised as the socket raises them

class SocketHandlersTest : public MailTest {
protected:
    // Each test gets its own socket, created before the test body runs.
    std::shared_ptr<InvioMailS> socket = std::make_shared<InvioMailS>();
};

TEST_F(SocketHandlersTest, MessagesSentRaiseTheBarAndMailSentEndsTheSend)
{
    ImpostaStato({}, {Mail("A"), Mail("B"), Mail("C")}, true);
    FinestraStatoInvioMail* finestra = SharedInstance<FinestraStatoInvioMail>();
    finestra->BarraProgresso()->Maximum(3);

    // Each Event_MessageSent adds 1 to the bar, whatever mail it is given.
    for (double atteso : {1.0, 2.0, 3.0}) {
        socket->Event_MessageSent(Mail("x"));
        EXPECT_EQ(finestra->BarraProgresso()->Value(), atteso);
    }
    EXPECT_EQ(recorder.beeps, 0);
    socket->Event_MailSent();

    EXPECT_EQ(recorder.beeps, 1);
    EXPECT_FALSE(StatoMail::InvioInCorso());
    EXPECT_EQ(StatoAperto(), nullptr);
    // Event_MailSent lowers the flag and closes the window, but does not empty MailInInvio.
    EXPECT_EQ(StatoMail::MailInInvio().size(), 3u); // kept until the next run
}

TEST_F(SocketHandlersTest, EventsWithNoStatusWindowOpenAFreshOne)
{
    ImpostaStato({}, {Mail("A")}, true);
    socket->Event_MessageSent(Mail("A"));
    // With no status window open, the event creates one with the default maximum of 100 and counts
    // this message into it.
    FinestraStatoInvioMail* finestra = StatoAperto();
    ASSERT_NE(finestra, nullptr);
    EXPECT_EQ(finestra->BarraProgresso()->Value(), 1.0);
    EXPECT_EQ(finestra->BarraProgresso()->Maximum(), 100);
    // The bar goes past its maximum without complaint.
    finestra->BarraProgresso()->Maximum(1);
    socket->Event_MessageSent(Mail("B"));
    EXPECT_EQ(finestra->BarraProgresso()->Value(), 2.0);
}

TEST_F(SocketHandlersTest, ServerErrorShowsTheReplyThenDropsTheSend)
{
    struct Case {
        std::string text, expectedMessage;
    };
    // The shown message is the server text followed by "\nInvio annullato". An empty text leaves
    // only "\nInvio annullato".
    const Case cases[] = {
        {"5.7.1 Message refused", "5.7.1 Message refused\nInvio annullato"},
        {"A secure connection could not be established.",
         "A secure connection could not be established.\nInvio annullato"},
        {"", "\nInvio annullato"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto a = Mail("A");
        const auto b = Mail("B");
        ImpostaStato({}, {a, b}, true);
        // A fresh socket per case, with only b still in its own message list.
        auto s = std::make_shared<InvioMailS>();
        s->Messages() = {b};
        // Clears messages left over from the previous case before this one's check.
        recorder.messages.clear();

        // What the user sees while the message box is up.
        struct Visto {
            bool errore = false, annulla = false;
            std::string tooltip;
        };
        Visto visto;
        // Wraps the recorder and forwards every seam call to it. ShowMessage first records the
        // status window's error label, cancel button and tooltip, because by the time the handler
        // returns the window has already closed.
        class Osservatore : public Seam {
        public:
            Osservatore(testing_support::Recorder& r, Visto& v) : r_(r), v_(v) {}
            void ShowMessage(const std::string& text) override
            {
                if (auto* f = StatoAperto()) {
                    v_.errore = f->TestoErrore()->Visible();
                    v_.annulla = f->BottoneAnnullaInvio()->Visible();
                    v_.tooltip = f->TestoErrore()->HelpTag();
                }
                r_.ShowMessage(text);
            }
            DialogChoice ShowDialog(const MessageDialog& d) override { return r_.ShowDialog(d); }
            std::optional<std::string> ChooseFileToOpen(const std::string& f) override { return r_.ChooseFileToOpen(f); }
            void ShowURL(const std::string& url) override { r_.ShowURL(url); }
            void SystemLog(int level, const std::string& text) override { r_.SystemLog(level, text); }
            void Beep() override { r_.Beep(); }
            void Quit(int code) override { r_.Quit(code); }

        private:
            testing_support::Recorder& r_;
            Visto& v_;
        };
        Osservatore osservatore(recorder, visto);
        InstallSeamForTesting(&osservatore);
        // The mail argument is a when there is text and nullptr when the text is empty. The shown
        // message and the state checks below are the same in both cases.
        s->Event_ServerError(550, c.text, c.text.empty() ? nullptr : a);
        // Reinstalled straight after the handler, so the loop-local observer is not left installed
        // once it goes out of scope.
        InstallSeamForTesting(&recorder);

        EXPECT_EQ(recorder.messages, std::vector<std::string>{c.expectedMessage});
        EXPECT_TRUE(visto.errore);
        EXPECT_TRUE(visto.annulla);
        EXPECT_EQ(visto.tooltip, c.text);
        EXPECT_FALSE(StatoMail::InvioInCorso());
        EXPECT_EQ(StatoAperto(), nullptr);
        EXPECT_TRUE(StatoMail::CodaMail().empty()); // the rest of the send is dropped
        // The in-flight list keeps both mails even though the socket held only b, while the queue
        // is emptied.
        EXPECT_EQ(StatoMail::MailInInvio(), (ListaMail{a, b}));
        EXPECT_EQ(recorder.beeps, 0);
        // Runs pending events so the next case starts with no window left over from this one.
        Pump();
    }
}

TEST_F(SocketHandlersTest, ConnectionErrorsZeroAnd102ChangeNothing)
{
    for (int64_t code : {int64_t{0}, int64_t{102}}) {
        SCOPED_TRACE(code);
        const auto a = Mail("A");
        const auto b = Mail("B");
        const auto vecchio = Mail("in coda");
        ImpostaStato({vecchio}, {a, b}, true);
        auto s = std::make_shared<InvioMailS>();
        s->Messages() = {a, b};
        // Sets the error code that Event_Error reads. Codes 0 and 102 leave the flag, the queue
        // and the window as they were.
        s->ImpostaCodiceErrorePerTest(code);

        s->Event_Error(RuntimeException("failure"));

        EXPECT_TRUE(StatoMail::InvioInCorso());
        EXPECT_EQ(StatoMail::CodaMail(), ListaMail{vecchio});
        EXPECT_EQ(StatoAperto(), nullptr);
        EXPECT_TRUE(recorder.messages.empty());
    }
}

TEST_F(SocketHandlersTest, ConnectionErrorOpensTheErrorStateAndReplacesTheQueue)
{
    struct Case {
        int64_t code;
        std::string tooltip;
        bool messaggiRimasti;
    };
    // The tooltip is "Errore" followed by the code, negative codes included. The queue is replaced
    // by the socket's remaining messages, or emptied when none remain, as in the 105 case.
    const Case cases[] = {
        {100, "Errore 100", true},
        {104, "Errore 104", true},
        {-7, "Errore -7", true},
        {105, "Errore 105", false}, // after every message had been accepted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tooltip);
        const auto a = Mail("A");
        const auto b = Mail("B");
        // A queued mail that is not part of this send. Its absence afterwards shows the queue is
        // replaced, not appended to.
        const auto estraneo = Mail("estraneo");
        ImpostaStato({estraneo}, {a, b}, true);
        auto s = std::make_shared<InvioMailS>();
        if (c.messaggiRimasti)
            s->Messages() = {a, b};
        s->ImpostaCodiceErrorePerTest(c.code);

        s->Event_Error(RuntimeException("failure"));

        FinestraStatoInvioMail* finestra = StatoAperto();
        ASSERT_NE(finestra, nullptr); // stays open in its error state
        EXPECT_TRUE(finestra->TestoErrore()->Visible());
        EXPECT_EQ(finestra->TestoErrore()->HelpTag(), c.tooltip);
        EXPECT_TRUE(finestra->BottoneAnnullaInvio()->Visible());
        EXPECT_FALSE(StatoMail::InvioInCorso());
        EXPECT_EQ(StatoMail::CodaMail(), c.messaggiRimasti ? (ListaMail{a, b}) : ListaMail{});
        EXPECT_EQ(StatoMail::MailInInvio(), (ListaMail{a, b}));
        EXPECT_TRUE(recorder.messages.empty());
        // The error state leaves the window open, so it is closed and events are pumped before the
        // next case.
        finestra->Close();
        Pump();
    }
}

// TestoUTF8 must return exactly the bytes it is given, for empty, plain, multi-byte and malformed
// input alike.
TEST(TestoUTF8Test, DeclaresTheTextKeepingItsBytes)
{
    // The length constructor keeps exactly 8 bytes, so the escaped bytes stay part of the string
    // as written.
    const std::string casi[] = {"", "5.7.1 refused", "Citt\xC3\xA0", std::string("\xFF\xFE rotto", 8)};
    for (const std::string& testo : casi)
        EXPECT_EQ(TestoUTF8(testo), testo);
}

} // namespace
