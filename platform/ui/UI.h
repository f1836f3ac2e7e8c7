#pragma once
// The windows, controls, menus, timers and threads, in one include.
#include "platform/ui/Controls.h"
#include "platform/ui/FileType.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Picture.h"
#include "platform/ui/Thread.h"
#include "platform/ui/Timer.h"
#include "platform/ui/Window.h"
