// Writing results: every file the command writes (tables, rasters, plots)
// goes through one writer, OutputFile, which fills a temporary file beside
// the target and renames it onto the target when complete.
#ifndef TESK_CLI_OUTPUT_HPP
#define TESK_CLI_OUTPUT_HPP

#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/data.hpp"
#include "tesk/text.hpp"

class GDALDataset;

namespace tesk::cli {

// The API's number text: the shortest that reads back to the same double;
// "NaN", "Inf" and "-Inf" for the values that are not finite.
using tesk::format_number;

// A file that appears complete or not at all.
//
// The constructor creates an empty temporary file in the target's folder
// (so an unwritable target is found before any work) and registers it for
// removal on an interrupt. write() buffers and checks every write; commit()
// flushes, fsyncs, gives the file the permissions of the file it replaces
// (or those of a new file), closes it, checks the close and renames it onto
// the target. Destroying an uncommitted file removes the temporary one,
// leaving any earlier file at the target as it was.
//
// "-" (or an empty name) is standard output: the text is kept until commit
// (up to 64 MiB, then written as it comes). A target that exists and is not
// a regular file (/dev/null, a pipe) is written directly. Through a symbolic
// link, the file it points to is replaced. Throws FileError naming the
// target and the reason.
class OutputFile {
 public:
  explicit OutputFile(std::string target);
  ~OutputFile();
  OutputFile(OutputFile &&other) noexcept;
  OutputFile &operator=(OutputFile &&) = delete;

  const std::string &target() const noexcept { return target_; }
  // The path that is being written (for writers that open it by name, such
  // as GDAL); the target itself when written directly, empty for standard
  // output.
  const std::string &temporary() const noexcept { return temporary_; }
  bool is_standard_output() const noexcept { return fd_ == 1; }
  // True when the target is renamed into place (a regular file).
  bool is_atomic() const noexcept { return atomic_; }

  void write(std::string_view bytes);
  // A C stream writing into this file (for C libraries such as PLplot);
  // its writes and its close are checked at commit. Whoever it is handed
  // to may close it (fclose); close_stream() closes it if they did not.
  FILE *open_stream();
  void close_stream();
  void commit();

  // Throws ResourceShortage when `bytes` would not fit in the free space
  // of the target's file system (nothing is checked for standard output,
  // devices and pipes).
  void check_space(double bytes, const std::string &what) const;

 private:
  void flush();
  void record_failure(const std::string &why) noexcept;
  static ssize_t stream_write(void *self, const char *data, size_t size);
  static int stream_close(void *self);

  std::string target_;
  std::string destination_;  // the target with symbolic links resolved
  std::string temporary_;
  int fd_ = -1;
  bool atomic_ = false;
  bool committed_ = false;
  bool stream_open_ = false;
  FILE *stream_ = nullptr;
  std::string buffer_;
  std::string failure_;  // the first failure of a C stream's write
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
// file or a GeoTIFF file. A table or grid is written whole (write_csv,
// write_geotiff) or streamed by blocks of rows (begin_*, then *_rows);
// commit() puts the result in place, so that several outputs of one run
// can all be finished before any appears. Throws FileError.
class Output {
 public:
  explicit Output(const std::string &path);
  ~Output();
  Output(Output &&) noexcept;
  bool to_geotiff() const noexcept { return geotiff_; }
  OutputFile &file() noexcept { return file_; }

  // The columns (of equal length) as CSV with a header.
  void write_csv(const std::vector<Column> &columns);
  void begin_csv(const std::vector<std::string> &names);
  void csv_rows(std::span<const std::span<const double>> columns);

  // One band per column over the grid (values listed x fastest, rows
  // upwards from the grid's y0), with the grid's geotransform and, when not
  // empty, the coordinate system `crs`; NaN is the no-data value.
  void write_geotiff(const Grid &grid, const std::vector<Column> &bands,
                     const std::string &crs);
  void begin_geotiff(const Grid &grid, const std::vector<std::string> &names,
                     const std::string &crs);
  // Cells first_col .. first_col + cols - 1 of rows first_row .. first_row
  // + rows - 1 of the grid (rows counted upwards from y0); each band's
  // values x fastest, rows upwards.
  void geotiff_window(std::size_t first_col, std::size_t cols,
                      std::size_t first_row, std::size_t rows,
                      std::span<const std::span<const double>> bands);

  void commit();

 private:
  std::string path_;
  bool geotiff_ = false;
  OutputFile file_;
  struct Raster;
  std::unique_ptr<Raster> raster_;
};

}  // namespace tesk::cli

#endif  // TESK_CLI_OUTPUT_HPP
