/*
 * Weighs a planned allocation against the memory the process can still get, and throws with both
 * figures when it does not fit. check_memory() asks memory_available(), which takes the user's own
 * limit as it stands, or else the least of what /proc and getrlimit() report. Nothing is reserved,
 * so successive checks do not add up their needs.
 */
#include "resources.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "errors.hpp"

namespace tesk::cli {
namespace {

// A field of /proc/self/status or /proc/meminfo in bytes (given in kB), or
// a negative value.
double proc_field(const char *file, const std::string &field) {
  std::ifstream in(file);
  std::string line;
  // The colon keeps a name from matching a longer one that begins with it; "VmSize: 2048 kB" gives
  // 2097152.
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream rest(line.substr(field.size() + 1));
      double kb = -1;
      rest >> kb;
      return kb * 1024;
    }
  return -1;
}

// Room left under a resource limit, given what the process uses of it.
double room_under(int resource, const char *used_field) {
  struct rlimit limit;
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<double>::infinity();
  // Unreadable usage comes back negative and counts as 0, which leaves the whole soft limit as
  // room.
  const double used = std::max(0.0, proc_field("/proc/self/status", used_field));
  return std::max(0.0, double(limit.rlim_cur) - used);
}

}  // namespace

// Units are decimal, and less than 1 MB, even 0, prints as "1 MB".
std::string size_text(double bytes) {
  char text[32];
  if (bytes >= 1e9)
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  else
    std::snprintf(text, sizeof text, "%.0f MB", std::max(1.0, bytes / 1e6));
  return text;
}

double memory_available(const CommonOptions &common) {
  if (common.max_memory_bytes > 0) return common.max_memory_bytes;
  double room = proc_field("/proc/meminfo", "MemAvailable");
  // Infinity drops out of the minima below, so without this field only the process limits bound
  // the run.
  if (room < 0) room = std::numeric_limits<double>::infinity();
  room = std::min(room, room_under(RLIMIT_AS, "VmSize"));
  room = std::min(room, room_under(RLIMIT_DATA, "VmData"));
  return room;
}

void check_memory(double bytes, const std::string &what,
                  const CommonOptions &common) {
  const double room = memory_available(common);
  if (bytes <= room) return;
  throw ResourceShortage(
      what + " needs about " + size_text(bytes) + " of memory, and " +
      size_text(room) +
      (common.max_memory_bytes > 0 ? " are allowed by --max-memory"
                                   : " are available") +
      (common.max_memory_bytes > 0 ? "" : " (MemAvailable, ulimit)"));
}

}  // namespace tesk::cli
