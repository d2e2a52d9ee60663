#pragma once

// The sender for one destination, chosen by its media transport and transport
// protocol, with the multicast TTL and the DSCP of its traffic class from the
// settings.

#include <memory>

#include "config/ArcRwLock.h"
#include "config/RemoteAddressConfig.h"
#include "config/SystemConfig.h"
#include "net/TrafficClass.h"
#include "OutputTransport/IOutputTransport.h"
#include "OutputTransport/OutputMediaFormat.h"

// Empty when the destination's sender cannot be made in this build (the AVB
// and TURN senders are not part of it yet) or its settings are invalid.
std::shared_ptr<IOutputTransport> CreateOutputTransport(const RemoteAddressConfig& destination,
                                                        const orvex::ArcRwLock<orvex::SystemConfig>& settings,
                                                        const OutputMediaFormat& format,
                                                        orvex::TrafficClass traffic);
