#include "tesk/share.hpp"

#include <string>

#include "tesk/errors.hpp"

namespace tesk {

void check_share(const Share &share) {
  if (share.parts == 0 || share.part >= share.parts)
    throw InvalidArgument("share: part " + std::to_string(share.part) + " of " +
                          std::to_string(share.parts) +
                          " parts does not exist");
  if (share.parts > 1 && !share.all_gather)
    throw InvalidArgument("share: several parts need an all_gather");
}

}  // namespace tesk
