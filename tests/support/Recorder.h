#pragma once
// A seam for tests: answers dialogs from a queue and records what the user
// would have seen, in order.
#include "platform/app/MessageDialog.h"
#include "platform/app/Seam.h"

#include <QCoreApplication>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct SeenDialog {
    int64_t icon;
    std::string message, explanation;
    std::string action, alternate, cancel; // captions of the visible buttons ("" when hidden)
};

class Recorder final : public platform::Seam {
public:
    Recorder() { platform::InstallSeamForTesting(this); }
    ~Recorder() override { platform::InstallSeamForTesting(nullptr); }

    // What the user saw and what went outward.
    std::vector<std::string> messages;            // one-button message boxes
    std::vector<SeenDialog> dialogs;              // three-button dialogs
    std::vector<std::string> fileDialogFilters;   // each open-file dialog's filter
    std::vector<std::string> urls;
    std::vector<std::pair<int, std::string>> log; // system log
    int beeps = 0;
    std::vector<int> quits;
    // Everything above, in order, as short lines ("message: ...", "url: ...").
    std::vector<std::string> events;

    // Answers for the next dialogs; when the queue is empty a dialog is dismissed
    // and a file dialog is cancelled.
    std::deque<platform::DialogChoice> dialogAnswers;
    std::deque<std::optional<std::string>> fileAnswers;

    void ShowMessage(const std::string& text) override
    {
        messages.push_back(text);
        events.push_back("message: " + text);
    }

    platform::DialogChoice ShowDialog(const platform::MessageDialog& d) override
    {
        dialogs.push_back({d.Icon, d.Message, d.Explanation, d.ActionButton.Visible ? d.ActionButton.Caption : "",
                           d.AlternateActionButton.Visible ? d.AlternateActionButton.Caption : "",
                           d.CancelButton.Visible ? d.CancelButton.Caption : ""});
        events.push_back("dialog: " + d.Message);
        if (dialogAnswers.empty())
            return platform::DialogChoice::Dismissed;
        auto answer = dialogAnswers.front();
        dialogAnswers.pop_front();
        return answer;
    }

    std::optional<std::string> ChooseFileToOpen(const std::string& filter) override
    {
        fileDialogFilters.push_back(filter);
        events.push_back("file dialog");
        if (fileAnswers.empty())
            return std::nullopt;
        auto answer = fileAnswers.front();
        fileAnswers.pop_front();
        return answer;
    }

    void ShowURL(const std::string& url) override
    {
        urls.push_back(url);
        events.push_back("url: " + url);
    }

    void SystemLog(int level, const std::string& text) override
    {
        log.emplace_back(level, text);
        events.push_back("log: " + text);
    }

    void Beep() override
    {
        ++beeps;
        events.push_back("beep");
    }

    void Quit(int code) override
    {
        quits.push_back(code);
        events.push_back("quit");
        if (quitEndsEventLoop)
            QCoreApplication::exit(code);
    }

    // When true, a quit also ends a running event loop (start-up tests).
    bool quitEndsEventLoop = false;
};

} // namespace testing_support
