#pragma once
// The outgoing-mail state shared by the mail thread and the UI thread.

namespace StatoMail {
// Start values of the mail state, set when the program's module data is initialised.
void ValoriIniziali();
} // namespace StatoMail
