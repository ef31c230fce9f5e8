// Writing results: every file the command writes (tables, rasters, plots)
// goes through one writer, OutputFile, which fills a temporary file beside
// the target and renames it onto the target when complete.
#ifndef TESK_CLI_OUTPUT_HPP
#define TESK_CLI_OUTPUT_HPP

#include <cstdio>
#include <functional>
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
  // `suffix`, when given, names the temporary file (.NAME.SUFFIX, which
  // must not exist) instead of random letters: another process can then
  // name it too (the parts of a VRT).
  explicit OutputFile(std::string target, const std::string &suffix = "");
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
  // Starts writing what has reached the file so far to the disk without
  // waiting for it, so that commit's sync has less left to wait for (a
  // hint: it checks nothing and may do nothing).
  void start_writeback() noexcept;
  // commit() in two steps: finish() flushes, syncs and closes the file
  // (every check that can fail before the file appears), commit() then
  // renames it into place.
  void finish();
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
  bool finished_ = false;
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

// True for a raster's file name, any case: a GeoTIFF (.tif or .tiff) or
// a VRT (.vrt) that joins GeoTIFF parts written beside it (Output).
bool is_geotiff_path(std::string_view path);
// True for a VRT's file name (.vrt, any case).
bool is_vrt_path(std::string_view path);

// The rows of a raster (counted from its top) held by one part of a VRT.
struct RasterSlab {
  std::size_t top = 0, rows = 0;
  unsigned part = 0;
};

// One of the processes that write a raster together as a VRT and its
// parts: this process's part of `parts`, and `agree`, a collective call
// that returns when no process has failed and throws when one has.
// `job` is the same on every process of a run and names the parts'
// temporary files, so that part 0 removes them all, those of a process
// that was killed included.
struct RasterPart {
  unsigned part = 0, parts = 1;
  std::function<void()> agree;
  std::string job;
};

// Checks that `crs` is a coordinate system GDAL knows ("EPSG:28992", a WKT
// or PROJ string). Throws UsageError.
void check_crs(const std::string &crs);

// Where a table or grid goes: standard output (empty path or "-"), a CSV
// file, a GeoTIFF file or a VRT. A table or grid is written whole
// (write_csv, write_geotiff) or streamed by blocks of rows (begin_*, then
// *_rows); commit() puts the result in place, so that several outputs of
// one run can all be finished before any appears. Throws FileError.
//
// A VRT (NAME.vrt) is written with its parts beside it: part k (from 0) is
// the GeoTIFF NAME.part-(k+1).tif of the rows of its slabs (set_slabs;
// by default part 0 holds every row), its slabs one under the other, and
// the VRT, written by part 0, places each slab's rows in the raster. Each
// part is written by its own process (RasterPart), which writes only the
// windows within its slabs and ignores the others. commit() is then
// collective: every part is completed, the processes agree that all
// succeeded, the parts are renamed into place, they agree again, and part
// 0 writes the VRT; a run that fails before leaves neither VRT nor parts.
// A part without rows has no file. Then the files of parts that the VRT
// does not name (an earlier run's on more processes, or of a part now
// without rows) are removed.
class Output {
 public:
  explicit Output(const std::string &path, RasterPart part = {});
  ~Output();
  Output(Output &&) noexcept;
  bool to_geotiff() const noexcept { return geotiff_; }
  // The target's file (the VRT's on part 0); null on the other parts of a
  // VRT.
  OutputFile *file() noexcept { return file_ ? &*file_ : nullptr; }

  // Before begin_geotiff: the slabs of the parts, in the raster's order
  // from the top, covering every row once.
  void set_slabs(std::vector<RasterSlab> slabs);

  // The columns (of equal length) as CSV with a header.
  void write_csv(const std::vector<Column> &columns);
  void begin_csv(const std::vector<std::string> &names);
  void csv_rows(std::span<const std::span<const double>> columns);

  // One band per column over the grid (values listed x fastest, rows
  // upwards from the grid's y0), with the grid's geotransform and, when not
  // empty, the coordinate system `crs`; NaN is the no-data value.
  void write_geotiff(const Grid &grid, const std::vector<Column> &bands,
                     const std::string &crs);
  // `by_band`: the bands one after another in the file (INTERLEAVE=BAND),
  // each written whole in turn with geotiff_band, so that a writer holds
  // one band at a time; otherwise pixel by pixel (geotiff_window).
  void begin_geotiff(const Grid &grid, const std::vector<std::string> &names,
                     const std::string &crs, bool by_band = false);
  // Rows first_row .. first_row + rows - 1 (counted upwards from y0) of
  // band `band` (from 0), values x fastest, rows upwards; each band whole
  // before the next (by_band). To a VRT: rows within one slab.
  void geotiff_band(std::size_t band, std::size_t first_row, std::size_t rows,
                    std::span<const double> values);
  // Cells first_col .. first_col + cols - 1 of rows first_row .. first_row
  // + rows - 1 of the grid (rows counted upwards from y0); each band's
  // values x fastest, rows upwards.
  void geotiff_window(std::size_t first_col, std::size_t cols,
                      std::size_t first_row, std::size_t rows,
                      std::span<const std::span<const double>> bands);

  // The files' start_writeback().
  void start_writeback() noexcept;

  void commit();

 private:
  void write_vrt();
  // The slab of a VRT that holds raster rows top .. top + rows - 1.
  std::size_t slab_of(std::size_t top, std::size_t rows) const;
  std::string path_;
  bool geotiff_ = false;
  bool vrt_ = false;
  RasterPart part_;
  std::optional<OutputFile> file_;
  std::optional<OutputFile> part_file_;  // a VRT's part
  std::vector<std::string> peer_temporaries_;  // part 0: the other parts'
  std::vector<RasterSlab> slabs_;
  std::string crs_;
  struct Raster;
  std::unique_ptr<Raster> raster_;
};

}  // namespace tesk::cli

#endif  // TESK_CLI_OUTPUT_HPP
