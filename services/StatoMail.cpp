/*
 * Keeps the one mail state and its mutex as function-local statics, made on first use. Every
 * reader and writer is built on Passo, so each holds the lock for exactly one step.
 */
#include "services/StatoMail.h"

#include <mutex>

namespace StatoMail {
namespace {

std::mutex& Lock()
{
    static std::mutex lock;
    return lock;
}

Stato& Valori()
{
    static Stato stato;
    return stato;
}

} // namespace

namespace detail {
// The lock lasts for the Blocco's life, so Passo builds its return value before unlocking.
Blocco::Blocco() { Lock().lock(); }
Blocco::~Blocco() { Lock().unlock(); }
Stato& Blocco::Valori() { return StatoMail::Valori(); }
} // namespace detail

void ValoriIniziali()
{
    Passo([](Stato& s) {
        s.CodaMail.clear();
        s.MailInInvio.clear();
        s.InvioInCorso = false;
    });
}

bool InvioInCorso()
{
    return Passo([](Stato& s) { return s.InvioInCorso; });
}

void InvioInCorso(bool value)
{
    Passo([value](Stato& s) { s.InvioInCorso = value; });
}

ListaMail CodaMail()
{
    return Passo([](Stato& s) { return s.CodaMail; });
}

ListaMail MailInInvio()
{
    return Passo([](Stato& s) { return s.MailInInvio; });
}

} // namespace StatoMail
