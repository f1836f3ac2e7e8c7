/*
 * Runs the start-up steps only while no application object exists, so later tests reuse the
 * existing one.
 */
#include "support/AppFixture.h"

#include "shell/Avvio.h"

namespace testing_support {

void PrepareProgram()
{
    if (!platform::getAppObject()) {
        RegistraFinestre();
        CreaApp();
    }
}

} // namespace testing_support
