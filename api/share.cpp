/*
 * Checks how work is divided among processes and swaps each process's results for everyone's
 * through the caller's all_gather. Both exchanges catch an error from the local part and still
 * enter all_gather with the failure flag set, so the other processes are not left without this
 * one's call. Results are unpacked only once the gather has returned without error.
 */
#include "tesk/share.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "shared_parts.hpp"
#include "tesk/errors.hpp"

namespace tesk {

void check_share(const Share &share) {
  // Parts count from 0, so part 2 of 2 is refused.
  if (share.parts == 0 || share.part >= share.parts)
    throw InvalidArgument("share: part " + std::to_string(share.part) + " of " +
                          std::to_string(share.parts) +
                          " parts does not exist");
  if (share.parts > 1 && !share.all_gather)
    throw InvalidArgument("share: several parts need an all_gather");
}

namespace detail {

void exchange_parts(const Share &share, const std::vector<std::size_t> &order,
                    const std::vector<std::size_t> &first,
                    const std::function<void()> &own_part,
                    std::vector<double> &a, std::vector<double> &b) {
  std::exception_ptr error;
  try {
    own_part();
  } catch (...) {
    error = std::current_exception();
  }
  const auto entry = [&](std::size_t k) {
    return order.empty() ? k : order[k];
  };
  const std::size_t count = first.back();
  std::vector<double> values(2 * count);
  // After a failure this part's slots stay zero.
  if (!error)
    for (std::size_t k = first[share.part]; k < first[share.part + 1]; ++k) {
      values[2 * k] = a[entry(k)];
      values[2 * k + 1] = b[entry(k)];
    }
  // Bounds in doubles, two per entry: first = {0, 3, 5} gives {0, 6, 10}.
  std::vector<std::size_t> begin(first.size());
  for (std::size_t p = 0; p < first.size(); ++p) begin[p] = 2 * first[p];
  try {
    share.all_gather(values, begin, error != nullptr);
  } catch (...) {
    // With a local error pending, the gather's own exception is dropped so that the original cause
    // is rethrown below.
    if (!error) throw;
  }
  if (error) std::rethrow_exception(error);
  for (std::size_t k = 0; k < count; ++k) {
    a[entry(k)] = values[2 * k];
    b[entry(k)] = values[2 * k + 1];
  }
}

std::vector<std::vector<double>> exchange_records(
    const Share &share, const std::function<std::vector<double>()> &own_part) {
  std::exception_ptr error;
  std::vector<double> mine;
  try {
    mine = own_part();
  } catch (...) {
    error = std::current_exception();
  }
  const unsigned parts = share.parts;
  std::vector<std::size_t> begin(parts + 1);
  // One double per part for the lengths round.
  for (unsigned p = 0; p <= parts; ++p) begin[p] = p;
  std::vector<double> lengths(parts);
  lengths[share.part] = double(mine.size());
  try {
    share.all_gather(lengths, begin, error != nullptr);
  } catch (...) {
    if (!error) throw;
  }
  if (error) std::rethrow_exception(error);
  // Running sums, begin[0] still being 0: lengths 2, 0, 3 give {0, 2, 2, 5}, an empty record
  // taking no room.
  for (unsigned p = 0; p < parts; ++p)
    begin[p + 1] = begin[p] + std::size_t(lengths[p]);
  std::vector<double> all(begin[parts]);
  std::copy(mine.begin(), mine.end(), all.begin() + begin[share.part]);
  share.all_gather(all, begin, false);
  std::vector<std::vector<double>> records(parts);
  for (unsigned p = 0; p < parts; ++p)
    records[p].assign(all.begin() + begin[p], all.begin() + begin[p + 1]);
  return records;
}

}  // namespace detail

}  // namespace tesk
