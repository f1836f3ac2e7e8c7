#include "services/StatoMail.h"

namespace StatoMail {
void ValoriIniziali() {}
} // namespace StatoMail
