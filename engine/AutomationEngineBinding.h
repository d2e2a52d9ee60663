#pragma once

// The automation engine's hooks into this engine's audio facade.

#include <cstdint>
#include <memory>
#include <string>

#include "automation/AutomationEngineHooks.h"

class AES67Worker;

// The facade is held weakly: it holds the automation manager, and a shared
// pointer both ways would keep both alive past the engine's end.
AutomationEngineHooks MakeAutomationEngineHooks(std::weak_ptr<AES67Worker> worker);

// The sentences of a rule's party-line join or leave that was not done, for
// the hooks the RPC thread puts in place of these: the line's absence (empty
// when the line exists), and a join that neither side made.
std::string PartyLineMissing(const std::shared_ptr<AES67Worker>& worker, std::uint32_t party_line_id);
std::string JoinedNoSide(std::uint32_t party_line_id);
