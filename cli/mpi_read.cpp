// A data file read in shares by the ranks (read_sample_share): each rank
// reads about 1/P of the bytes, cut at the starts of records, and the
// ranks agree after each step that may fail, so that the message is the
// single process's: that of the first problem in the file's order.
#include "mpi.hpp"
#include "mpi_collective.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "csv.hpp"
#include "inputs.hpp"
#include "resources.hpp"

namespace tesk::cli::mpi {
namespace {

constexpr unsigned long long none = std::numeric_limits<unsigned long long>::max();

// Bytes [from, to) of the file.
std::string read_range(int fd, const std::string &name, std::size_t from,
                       std::size_t to) {
  std::string text(to - from, '\0');
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = pread(fd, text.data() + done, text.size() - done,
                            off_t(from + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw CsvError(name + ": cannot read the file" +
                         (n < 0 ? std::string(": ") + std::strerror(errno)
                                : std::string(": it changed while read")),
                     0, 0);
    done += std::size_t(n);
  }
  return text;
}

// The header, from a prefix of the file as long as it needs.
CsvHeader header_of(int fd, const std::string &name, std::size_t size) {
  for (std::size_t length = std::size_t(1) << 16;; length *= 4) {
    const std::size_t end = std::min(length, size);
    try {
      const CsvHeader header =
          read_csv_header(read_range(fd, name, 0, end), name);
      if (header.complete || end == size) return header;
    } catch (const CsvError &) {  // perhaps a quoted field cut short
      if (end == size) throw;
    }
  }
}

// What rank 0 reads alone (a file that is not a regular one: a pipe, a
// device) handed out as the ranks' shares of rows in turn.
SampleShare scattered(const CommonOptions &common, const std::string &path,
                      const std::vector<std::string> &variables,
                      const char *others) {
  const std::size_t P = ranks(), width = 2 + variables.size();
  std::vector<std::vector<double>> to(P);
  std::vector<double> facts(5, -std::numeric_limits<double>::infinity());
  if (rank() == 0) {
    const Sample all = read_sample(common, path, variables, others);
    const std::size_t n = all.size();
    for (std::size_t r = 0; r < P; ++r)
      for (std::size_t k = n * r / P; k < n * (r + 1) / P; ++k) {
        to[r].push_back(all.points.x[k]);
        to[r].push_back(all.points.y[k]);
        for (const auto &v : all.variables) to[r].push_back(v[k]);
      }
    const Box box = bounding_box(all.points);
    facts = {double(n), box.xmin, box.xmax, box.ymin, box.ymax};
  }
  all_reduce(facts, true);
  const std::vector<double> mine = exchange(to);
  SampleShare share;
  share.count = std::size_t(facts[0]);
  share.box = {facts[1], facts[2], facts[3], facts[4]};
  share.first = share.count * rank() / P;
  Points points;
  std::vector<std::vector<double>> variables_of(variables.size());
  for (std::size_t k = 0; k + width <= mine.size(); k += width) {
    points.x.push_back(mine[k]);
    points.y.push_back(mine[k + 1]);
    for (std::size_t v = 0; v < variables.size(); ++v)
      variables_of[v].push_back(mine[k + 2 + v]);
  }
  share.part.points = std::move(points);
  share.part.variables = std::move(variables_of);
  return share;
}

// A rank's bytes of the file [a, b): its quotes, line breaks and commas,
// the last line break's place (none), and the long-line check of the
// single process's reads (pieces of 2^20 bytes from the start).
struct Counts {
  unsigned long long quotes = 0, breaks = 0, commas = 0, last_break = none;
};

Counts count_bytes(const std::string &chunk, std::size_t a) {
  Counts c;
  for (std::size_t k = 0; k < chunk.size(); ++k) {
    const char ch = chunk[k];
    if (ch == '"') ++c.quotes;
    else if (ch == ',') ++c.commas;
    else if (ch == '\n') {
      ++c.breaks;
      c.last_break = a + k;
    }
  }
  return c;
}

// The single process checks, after each piece of 2^20 bytes it reads (the
// last one shorter), that the line it is in is not too long.
void check_lines(int fd, const std::string &name, const std::string &chunk,
                 std::size_t a, std::size_t size, unsigned long long breaks_before,
                 unsigned long long last_break_before) {
  constexpr std::size_t piece = std::size_t(1) << 20;
  unsigned long long breaks = breaks_before, last = last_break_before;
  std::size_t k = 0;
  for (std::size_t end = (a / piece + 1) * piece;; end += piece) {
    const std::size_t e = std::min(end, size);
    if (e <= a) {
      if (end >= size) break;
      continue;
    }
    if (e > a + chunk.size()) break;
    for (; a + k < e; ++k)
      if (chunk[k] == '\n') {
        ++breaks;
        last = a + k;
      }
    const std::size_t line_start = last == none ? 0 : std::size_t(last) + 1;
    if (e - line_start > max_line_bytes)
      line_too_long(name, std::size_t(breaks) + 1,
                    read_range(fd, name, line_start, line_start + 40));
    if (end >= size) break;
  }
}

}  // namespace

SampleShare read_sample_share(const CommonOptions &common,
                              const std::string &path,
                              const std::vector<std::string> &variables,
                              const char *others) {
  // A pipe or device, opened by rank 0 alone.
  struct stat info;
  std::vector<double> irregular{
      stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) &&
              !S_ISDIR(info.st_mode)
          ? 1.0
          : 0.0};
  all_reduce(irregular, true);
  if (irregular[0] > 0) return scattered(common, path, variables, others);
  const int fd = open_csv_file(path);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (fstat(fd, &info) != 0)
    throw CsvError(path + ": cannot read the file: " + std::strerror(errno), 0,
                   0);

  const std::size_t P = ranks(), r = rank();
  const std::size_t size = std::size_t(info.st_size);
  const std::size_t a = std::size_t((unsigned __int128)size * r / P);
  const std::size_t b = std::size_t((unsigned __int128)size * (r + 1) / P);
  std::string chunk = read_range(fd, path, a, b);
  const Counts mine = count_bytes(chunk, a);
  const unsigned long long counted[4] = {mine.quotes, mine.breaks, mine.commas,
                                         mine.last_break};
  const std::vector<unsigned long long> all = all_gather(counted);
  unsigned long long quotes = 0, breaks = 0, last_break = none;
  for (std::size_t p = 0; p < r; ++p) {
    quotes += all[4 * p];
    breaks += all[4 * p + 1];
    if (all[4 * p + 3] != none) last_break = all[4 * p + 3];
  }
  check_lines(fd, path, chunk, a, size, breaks, last_break);
  check_peers();

  const CsvHeader header = header_of(fd, path, size);
  if (header.fields.empty())
    throw CsvError(path + ": the file is empty", 0, 0);
  // The first record's start in (a, b], after the header: after a line
  // break outside quotes (the quotes before it even).
  unsigned long long start = none, start_line = 0;
  {
    unsigned long long q = quotes, n = breaks;
    for (std::size_t k = 0; k < chunk.size(); ++k) {
      if (chunk[k] == '"') ++q;
      if (chunk[k] != '\n') continue;
      ++n;
      if (q % 2 == 0 && a + k + 1 >= header.end) {
        start = a + k + 1;
        start_line = n + 1;
        break;
      }
    }
  }
  const unsigned long long found[1] = {start};
  const std::vector<unsigned long long> starts = all_gather(found);
  // Rank p's records: [begin(p), begin(p + 1)).
  const auto begin = [&](std::size_t p) -> std::size_t {
    if (p == 0) return header.end;
    unsigned long long s = size;
    for (std::size_t q = p; q < P; ++q) s = std::min(s, starts[q]);
    return std::size_t(std::max<unsigned long long>(s, header.end));
  };
  const std::size_t from = begin(r), to = begin(r + 1);
  const std::size_t line = r == 0 ? header.line : std::size_t(start_line);
  // The records' text: of this rank's bytes and the ones after them.
  std::string text;
  if (from < to) {
    if (from >= a && from <= b) {
      text = chunk.substr(from - a, std::min(to, b) - from);
      if (to > b) text += read_range(fd, path, b, to);
    } else {
      text = read_range(fd, path, from, to);
    }
  }
  std::string().swap(chunk);
  // Within the limits each process has for its share.
  if (text.size() > max_input_bytes) input_too_large(path);
  check_table_memory(
      path, text.size(), std::size_t(std::count(text.begin(), text.end(), ',')),
      std::size_t(std::count(text.begin(), text.end(), '\n')) + 1,
      memory_available(common) / double(ranks_on_node()));
  CsvTable table;
  table.name = path;
  table.header = header.fields;
  read_csv_rows(text, line, table);
  std::string().swap(text);
  check_peers();

  const unsigned long long rows[1] = {table.rows.size()};
  unsigned long long total_rows = 0;
  for (unsigned long long n : all_gather(rows)) total_rows += n;
  if (total_rows == 0)
    throw CsvError(path + ": the file has a header but no rows of data", 0, 0);
  SampleRows kept = sample_rows(common, table, variables, others, check_peers);
  table = CsvTable();

  const unsigned long long held[2] = {kept.points.size(), kept.dropped};
  const std::vector<unsigned long long> each = all_gather(held);
  SampleShare share;
  std::size_t dropped = 0;
  for (std::size_t p = 0; p < P; ++p) {
    if (p < r) share.first += std::size_t(each[2 * p]);
    share.count += std::size_t(each[2 * p]);
    dropped += std::size_t(each[2 * p + 1]);
  }
  note_dropped(path, variables, dropped, share.count);
  std::vector<double> extent(4, std::numeric_limits<double>::infinity());
  if (kept.points.size() > 0) {
    const Box box = bounding_box(kept.points);
    extent = {box.xmin, -box.xmax, box.ymin, -box.ymax};
  }
  all_reduce(extent, false);
  share.box = {extent[0], -extent[1], extent[2], -extent[3]};
  check_span(share.box, path);
  share.part.points = std::move(kept.points);
  share.part.variables = std::move(kept.kept);
  return share;
}

}  // namespace tesk::cli::mpi
