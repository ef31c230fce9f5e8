// Writing results: CSV tables and GeoTIFF grids, each written in full to a
// temporary file beside the target and renamed onto it when complete.
#ifndef TESK_CLI_OUTPUT_HPP
#define TESK_CLI_OUTPUT_HPP

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/data.hpp"
#include "tesk/text.hpp"

namespace tesk::cli {

// The API's number text: the shortest that reads back to the same double;
// "NaN", "Inf" and "-Inf" for the values that are not finite.
using tesk::format_number;

// A file that appears complete or not at all. The constructor creates an
// empty temporary file in the target's folder (so an unwritable target is
// found before any work); commit() renames it onto the target. Destroying
// an uncommitted file removes the temporary one, leaving any earlier file
// at the target as it was. A target that exists and is not a regular file
// (/dev/null, a pipe) is written directly. Throws FileError naming the
// target and the reason.
class AtomicFile {
 public:
  explicit AtomicFile(std::string target);
  ~AtomicFile();
  AtomicFile(AtomicFile &&other) noexcept;
  AtomicFile &operator=(AtomicFile &&) = delete;

  const std::string &target() const noexcept { return target_; }
  const std::string &temporary() const noexcept { return temporary_; }
  void commit();

 private:
  std::string target_;
  std::string destination_;  // the target with symbolic links resolved
  std::string temporary_;
  bool committed_ = false;
};

// A named column of numbers.
struct Column {
  std::string name;
  std::span<const double> values;
};

// True for a GeoTIFF file name (.tif or .tiff, any case).
bool is_geotiff_path(std::string_view path);

// Checks that `crs` is a coordinate system GDAL knows ("EPSG:28992", a WKT
// or PROJ string). Throws UsageError.
void check_crs(const std::string &crs);

// Where a table or grid goes: standard output (empty path or "-"), a CSV
// file or a GeoTIFF file. Construction checks that the file can be written;
// the write functions fill a temporary file (or, for standard output, a
// buffer) and commit() puts the result in place, so that several outputs
// of one run can all be finished before any appears.
class Output {
 public:
  explicit Output(const std::string &path);
  bool to_geotiff() const noexcept { return geotiff_; }
  // The columns (of equal length) as CSV with a header. Throws FileError.
  void write_csv(const std::vector<Column> &columns);
  // One band per column over the grid (values listed x fastest, rows
  // upwards from the grid's y0), with the grid's geotransform and, when not
  // empty, the coordinate system `crs`; NaN is the no-data value. Throws
  // FileError.
  void write_geotiff(const Grid &grid, const std::vector<Column> &bands,
                     const std::string &crs);
  // Renames the file onto its target, or prints the table. Throws
  // FileError.
  void commit();

 private:
  std::string path_;
  bool geotiff_ = false;
  std::optional<AtomicFile> file_;  // empty for standard output
  std::string text_;                // the table for standard output
};

// Checks that a file can be written at `path` (by creating and removing a
// temporary file beside it). Throws FileError.
void check_writable(const std::string &path);

}  // namespace tesk::cli

#endif  // TESK_CLI_OUTPUT_HPP
