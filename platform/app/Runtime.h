#pragma once
// Everything the program needs from the runtime, in one include.
#include "platform/app/Application.h"
#include "platform/app/Exceptions.h"
#include "platform/app/FolderItem.h"
#include "platform/app/MessageDialog.h"
#include "platform/app/Screen.h"
#include "platform/app/Seam.h"
#include "platform/app/UIThread.h"
#include "platform/app/Yield.h"
