#include "services/TimerVersione.h"

void TimerVersione::Event_Action()
{
}
