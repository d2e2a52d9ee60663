#pragma once

// The halves of a duplex stream start through the inbound and outbound stream
// services' own checks, so that a half is refused exactly as the same stream
// made on its own would be.

#include "duplex/DuplexStreams.h"

DuplexStreams::Halves StreamServiceHalves();
