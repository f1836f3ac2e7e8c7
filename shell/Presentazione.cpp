/*
 * Adds to a window a logo canvas 600 by 158 at the top and, 12 pixels below it, a multi-line text
 * label whose height is set by the caller.
 */
#include "shell/Presentazione.h"

#include "platform/ui/Controls.h"

namespace Presentazione {

void CreaLogoETesto(platform::Window& finestra, int64_t altezzaTesto)
{
    auto* canvas = finestra.AddControl<platform::Canvas>("Canvas1");
    canvas->Backdrop(platform::Picture::Named("logo_korvath.jpg"));
    canvas->SetBounds(0, 0, 600, 158);
    canvas->SetFocusable(false, false);

    auto* text = finestra.AddControl<platform::Label>("StaticText1");
    text->SetBounds(20, 170, 560, altezzaTesto);
    text->SetFont("System", 10);
    text->Multiline(true);
    text->Alignment(2);
}

} // namespace Presentazione
