#pragma once
// The application object with the program's version data.
#include "platform/app/Application.h"

class App : public platform::Application {
public:
    App();
};

// The registered application object.
class App& App();
