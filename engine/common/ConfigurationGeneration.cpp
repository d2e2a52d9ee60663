/*
 * Holds the one process-wide count, zero before any dynamic initialisation runs.
 */
#include "common/ConfigurationGeneration.h"

namespace orvex {

std::atomic<std::uint64_t> ConfigurationGeneration::generation_{0};

}  // namespace orvex
