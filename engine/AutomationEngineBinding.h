#pragma once

// The automation engine's hooks into this engine's audio facade.

#include <memory>

#include "automation/AutomationEngineHooks.h"

class AES67Worker;

// The facade is held weakly: it holds the automation manager, and a shared
// pointer both ways would keep both alive past the engine's end.
AutomationEngineHooks MakeAutomationEngineHooks(std::weak_ptr<AES67Worker> worker);
