// Collective calls of the ranks (an MPI build only), each after the
// agreement on failure (check_peers), for the command's own exchanges.
#ifndef TESK_CLI_MPI_COLLECTIVE_HPP
#define TESK_CLI_MPI_COLLECTIVE_HPP

#include <cstdint>
#include <span>
#include <vector>

namespace tesk::cli::mpi {

// Every rank's `mine` (the same count on every rank), rank by rank.
std::vector<unsigned long long> all_gather(
    std::span<const unsigned long long> mine);
// Element by element the least (or, with `largest`, the largest) over the
// ranks, in place on every rank.
void all_reduce(std::span<double> values, bool largest);
// Element by element the sum over the ranks, in place on every rank.
void all_sum(std::span<std::uint32_t> values);
// to[d] goes to rank d (one vector per rank); returns what every rank sent
// to this one, rank 0's first. In pieces of fewer than 2^31 numbers.
std::vector<double> exchange(const std::vector<std::vector<double>> &to);

}  // namespace tesk::cli::mpi

#endif  // TESK_CLI_MPI_COLLECTIVE_HPP
