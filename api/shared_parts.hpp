// Work shared among processes (tesk::Share): one process's part run and
// the parts' results exchanged.
#ifndef TESK_API_SHARED_PARTS_HPP
#define TESK_API_SHARED_PARTS_HPP

#include <cstddef>
#include <functional>
#include <vector>

#include "tesk/share.hpp"

namespace tesk::detail {

// Runs `own_part`, which fills this process's entries of `a` and `b`, and
// exchanges the parts' entries through share.all_gather so that every
// process has all of them. `order` lists the entries as the parts take
// them (empty: 0, 1, ...), part p at [first[p], first[p + 1]) of it. When
// own_part throws, the exchange is still made (as failed) and its error is
// rethrown; when another part failed, all_gather's error is thrown.
void exchange_parts(const Share &share, const std::vector<std::size_t> &order,
                    const std::vector<std::size_t> &first,
                    const std::function<void()> &own_part,
                    std::vector<double> &a, std::vector<double> &b);

// Runs `own_part`, which returns this process's record (any length), and
// exchanges the records through share.all_gather (their lengths, then the
// records): every process gets every part's, in the order of the parts.
// Failures as exchange_parts.
std::vector<std::vector<double>> exchange_records(
    const Share &share, const std::function<std::vector<double>()> &own_part);

}  // namespace tesk::detail

#endif  // TESK_API_SHARED_PARTS_HPP
