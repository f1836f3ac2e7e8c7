#pragma once
// The outgoing-mail state shared by the mail thread and the UI thread.
//
// CodaMail     the messages waiting to be sent, in sending order;
// MailInInvio  the messages handed to the current sending socket, in order;
// InvioInCorso true while a send is in progress.
//
// The two threads pre-empt each other, so every step that reads or writes
// these values runs whole under one lock: either through Passo, which hands
// the values to a function while holding the lock, or through the small
// readers and writers below, each of which takes the lock itself.
#include "platform/net/EmailMessage.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace StatoMail {

using ListaMail = std::vector<std::shared_ptr<platform::EmailMessage>>;

struct Stato {
    ListaMail CodaMail;
    ListaMail MailInInvio;
    bool InvioInCorso = false;
};

// Start values of the mail state, set when the program's module data is initialised.
void ValoriIniziali();

// Runs fn(stato) as one whole step with respect to every other step on the
// mail state. fn must not touch a window, wait for the other thread or call
// back into StatoMail.
template <class Fn> auto Passo(Fn&& fn);

bool InvioInCorso();
void InvioInCorso(bool value);

// Copies, taken whole.
ListaMail CodaMail();
ListaMail MailInInvio();

namespace detail {
class Blocco {
public:
    Blocco();
    ~Blocco();
    Blocco(const Blocco&) = delete;
    Blocco& operator=(const Blocco&) = delete;
    Stato& Valori();
};
} // namespace detail

template <class Fn> auto Passo(Fn&& fn)
{
    detail::Blocco blocco;
    return fn(blocco.Valori());
}

} // namespace StatoMail
