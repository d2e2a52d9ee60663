#include "failover/FailoverMonitor.h"

#include "config/HostResolution.h"

bool FailoverMonitor::AddressIsLocal(const std::string& address) { return orvex::AddressIsLocal(address); }
