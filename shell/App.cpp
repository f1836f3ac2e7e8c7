/*
 * Returns the registered application object, checked to be an App, or throws.
 */
#include "shell/App.h"

#include "platform/app/Exceptions.h"

App::App() = default;

class App& App()
{
    auto* app = dynamic_cast<class App*>(platform::getAppObject());
    if (!app)
        throw platform::NilObjectException("The application object does not exist yet");
    return *app;
}
