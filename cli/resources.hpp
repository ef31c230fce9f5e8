// What the machine can give a run: memory (MemAvailable, the process's
// limits, --max-memory), checked before large allocations so that a run
// that cannot fit is refused with the figures instead of failing later.
#ifndef TESK_CLI_RESOURCES_HPP
#define TESK_CLI_RESOURCES_HPP

#include <string>

#include "commands.hpp"

namespace tesk::cli {

// Bytes this run may still allocate: --max-memory when given, otherwise the
// smallest of the system's MemAvailable and the room left under the
// process's address-space and data limits (ulimit -v, prlimit).
double memory_available(const CommonOptions &common);

// Throws ResourceShortage, naming `what`, the bytes it needs and those
// available, when `bytes` exceed memory_available(common).
void check_memory(double bytes, const std::string &what,
                  const CommonOptions &common);

// "1.2 GB", "830 MB": a size for messages.
std::string size_text(double bytes);

}  // namespace tesk::cli

#endif  // TESK_CLI_RESOURCES_HPP
