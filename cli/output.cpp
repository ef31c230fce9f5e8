/*
 * Writes results as CSV text, as a GeoTIFF, or as a VRT over GeoTIFF parts written by several
 * processes, so that a regular file appears under its final name only when complete. OutputFile
 * collects bytes for a temporary file beside the destination, which commit syncs and renames;
 * standard output and devices are written directly. Output puts the formats on top: CSV rows pass
 * through OutputFile's buffer, while GDAL writes rasters to the temporary file by name. A raster
 * needs set_slabs (for a divided VRT), begin_geotiff, the windows or bands, then commit.
 * Destruction without commit removes the temporary files.
 */
#include "output.hpp"

#include <cpl_error.h>
#include <cpl_conv.h>
#include <cpl_minixml.h>
#include <fcntl.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "errors.hpp"
#include "interrupt.hpp"

namespace tesk::cli {

namespace {

// Text is written in pieces of this size; standard output keeps up to
// stdout_buffer_limit bytes until commit.
constexpr std::size_t write_piece = 1 << 20;
// A run that fails before finish has printed nothing, provided its output stayed below these 64
// MiB.
constexpr std::size_t stdout_buffer_limit = std::size_t(64) << 20;

// "a/map.tif" gives "a", "/map.tif" gives "/" and "map.tif" gives ".", so the result can be opened
// as a folder in each case.
std::string folder_of(const std::string &path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string name_of(const std::string &target) {
  return target == "-" || target.empty() ? "standard output" : target;
}

[[noreturn]] void file_error(const std::string &path, const std::string &what) {
  if (path == "-" || path.empty())
    throw FileError("cannot write to standard output: " + what);
  throw FileError("cannot write " + path + ": " + what);
}

std::string gdal_message() {
  const char *message = CPLGetLastErrorMsg();
  return message && *message ? message : "GDAL failed";
}

// Without a precision, to_chars gives the shortest text that reads back as the same double. The
// longest takes 24 characters, such as -2.2250738585072014e-308, so 32 are enough and the error
// code needs no check.
void append_number(std::string &text, double value) {
  if (!std::isfinite(value)) {
    text += format_number(value);
    return;
  }
  std::array<char, 32> buffer;
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  text.append(buffer.data(), result.ptr);
}

}  // namespace

OutputFile::OutputFile(std::string target, const std::string &suffix)
    : target_(std::move(target)) {
  if (target_.empty() || target_ == "-") {
    fd_ = 1;
    return;
  }
  if (target_.back() == '/') file_error(target_, "not a file name");
  destination_ = target_;
  // Symbolic links are followed first, so that the later rename replaces the file linked to and
  // not the link. For a name that does not exist yet realpath fails and the target stays as given.
  if (char *resolved = realpath(target_.c_str(), nullptr)) {
    destination_ = resolved;
    std::free(resolved);
  }
  struct stat info;
  const bool exists = stat(destination_.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) file_error(target_, "it is a folder");
  if (exists && !S_ISREG(info.st_mode)) {
    // A device or a pipe (/dev/null, /dev/stdout) is written to directly:
    // renaming onto it would replace it.
    fd_ = open(destination_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) file_error(target_, std::strerror(errno));
    // Callers of temporary() get a usable path here too; atomic_ stays false, so the destructor
    // does not unlink the device.
    temporary_ = destination_;
    return;
  }
  // The temporary file lies in the destination's own folder because a rename cannot cross file
  // systems. For /data/map.tif the pattern is /data/.map.tif.XXXXXX, or with the suffix part.7 the
  // predictable /data/.map.tif.part.7.
  std::string pattern = folder_of(destination_) + "/." +
                        base_of(destination_) + "." +
                        (suffix.empty() ? "XXXXXX" : suffix);
  // mkostemp writes the name it chose into pattern. With a given suffix, O_EXCL makes the open
  // fail if the name is taken, instead of writing into a file already there.
  fd_ = suffix.empty() ? mkostemp(pattern.data(), O_CLOEXEC)
                       : open(pattern.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) file_error(target_, std::strerror(errno));
  register_temporary(pattern);
  temporary_ = std::move(pattern);
  atomic_ = true;
  // The permissions of the file replaced, or those a new file gets (mkstemp
  // makes it private).
  mode_t mode;
  if (exists) {
    mode = info.st_mode & 07777;
    // Done before fchmod, since a change of owner can clear the set-user-ID and set-group-ID bits
    // that fchmod then restores.
    if (geteuid() == 0 && fchown(fd_, info.st_uid, info.st_gid) != 0) {
      // Ownership is kept where possible; the content matters more.
    }
  } else {
    // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives a
    // new file the mode 0644.
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(fd_, mode) != 0) {
    // errno is saved because close and unlink may change it. The cleanup is done by hand, as the
    // destructor does not run for an object whose constructor throws.
    const int error = errno;
    close(fd_);
    fd_ = -1;
    unlink(temporary_.c_str());
    forget_temporary(temporary_);
    file_error(target_, std::strerror(error));
  }
}

OutputFile::OutputFile(OutputFile &&other) noexcept
    : target_(std::move(other.target_)),
      destination_(std::move(other.destination_)),
      temporary_(std::move(other.temporary_)),
      fd_(other.fd_),
      atomic_(other.atomic_),
      committed_(other.committed_),
      finished_(other.finished_),
      stream_open_(other.stream_open_),
      stream_(other.stream_),
      buffer_(std::move(other.buffer_)),
      failure_(std::move(other.failure_)) {
  // The descriptor has one owner: if both objects kept it, the second destructor would close a
  // number that may by then belong to another file.
  other.fd_ = -1;
  other.stream_open_ = false;
  other.atomic_ = false;
  other.committed_ = true;  // the moved-from object removes nothing
}

// The stream is closed first, because fclose pushes its last bytes through stream_write, which
// needs fd_ open. Bytes still in buffer_ are dropped, not flushed: only finish and commit make
// output complete.
OutputFile::~OutputFile() {
  close_stream();
  if (fd_ > 2) close(fd_);
  if (atomic_ && !committed_) {
    unlink(temporary_.c_str());
    forget_temporary(temporary_);
  }
}

void OutputFile::flush() {
  std::size_t done = 0;
  // write may accept only some of the bytes, so the loop goes on from done. A result of zero sets
  // no errno and is reported as EIO.
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) file_error(target_, std::strerror(n < 0 ? errno : EIO));
    done += std::size_t(n);
  }
  buffer_.clear();
}

void OutputFile::write(std::string_view bytes) {
  if (fd_ < 0) file_error(target_, "the file is already closed");
  buffer_.append(bytes);
  // Regular files and devices are flushed from 1 MiB on; standard output waits for its larger
  // limit.
  const std::size_t limit = fd_ == 1 ? stdout_buffer_limit : write_piece;
  if (buffer_.size() >= limit) flush();
}

void OutputFile::record_failure(const std::string &why) noexcept {
  // The first reason is kept, since later failures tend to follow from it.
  if (failure_.empty()) failure_ = why.empty() ? "write failed" : why;
}

// An exception must not pass through the C library's frames, so its text is kept in failure_ and
// thrown again by finish.
ssize_t OutputFile::stream_write(void *self, const char *data, size_t size) {
  auto *file = static_cast<OutputFile *>(self);
  try {
    file->write(std::string_view(data, size));
  } catch (const std::exception &e) {
    file->record_failure(e.what());
    return -1;
  }
  return ssize_t(size);
}

// Runs inside fclose, whoever calls it, so a caller may close the stream itself. fd_ stays open
// for finish.
int OutputFile::stream_close(void *self) {
  static_cast<OutputFile *>(self)->stream_open_ = false;
  return 0;
}

// What is printed to the stream passes through stdio's own buffer and then write. The caller has
// to close it before finish, which refuses an open stream because bytes could still be waiting in
// stdio.
FILE *OutputFile::open_stream() {
  cookie_io_functions_t functions{};
  functions.write = stream_write;
  functions.close = stream_close;
  FILE *stream = fopencookie(this, "w", functions);
  if (!stream) file_error(target_, std::strerror(errno));
  stream_open_ = true;
  stream_ = stream;
  return stream;
}

void OutputFile::close_stream() {
  if (!stream_open_) return;
  // If stream_write failed during this fclose, its more exact reason is already recorded and this
  // one is ignored.
  if (std::fclose(stream_) != 0) record_failure("cannot write " + target_);
  stream_open_ = false;
}

// A length of 0 means up to the end of the file. The kernel starts writing dirty pages without
// being waited for, which leaves less for the fsync in finish; it does not replace that fsync.
void OutputFile::start_writeback() noexcept {
  if (atomic_ && fd_ > 2) sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Does the steps on the content that can fail, without touching the destination's name, so that
// several files can be finished before the first is renamed. A second call returns at once.
void OutputFile::finish() {
  if (committed_ || finished_) return;
  if (stream_open_) file_error(target_, "its stream was not closed");
  if (!failure_.empty()) throw FileError(failure_);
  flush();
  if (fd_ == 1) {
    finished_ = true;
    return;
  }
  // The content must be on disk before the rename: otherwise a crash could leave the final name on
  // an empty or partial file.
  if (atomic_) {
    if (fsync(fd_) != 0) file_error(target_, std::strerror(errno));
  }
  // fd_ is cleared before the call because Linux releases the descriptor even when close reports
  // an error; the destructor must not close it again.
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) file_error(target_, std::strerror(errno));
  finished_ = true;
}

void OutputFile::commit() {
  if (committed_) return;
  finish();
  if (!atomic_) {
    committed_ = true;
    return;
  }
  // The result is an error number, 0 for success. committed_ is set only afterwards, so after a
  // failed rename the destructor still removes the temporary file.
  if (const int error = rename_registered(temporary_, destination_))
    file_error(target_, std::strerror(error));
  committed_ = true;
  // The rename itself survives a crash once the folder is synced.
  const int folder = open(folder_of(destination_).c_str(), O_RDONLY | O_CLOEXEC);
  // Errors are ignored from here on, since the file is already in place under its name.
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
}

// Tests the folder that also holds the temporary file. If the file system cannot be asked, the
// check passes and a shortage shows up as a write error.
void OutputFile::check_space(double bytes, const std::string &what) const {
  if (!atomic_) return;
  struct statvfs info;
  if (statvfs(folder_of(destination_).c_str(), &info) != 0) return;
  // f_bavail counts the blocks open to ordinary users in units of f_frsize: 1000000 blocks of 4096
  // bytes are 4096 MB. The message rounds the need up and the free space down, so 10.2 against
  // 10.1 MB reads as 11 against 10.
  const double free = double(info.f_bavail) * double(info.f_frsize);
  if (bytes > free)
    throw ResourceShortage(
        "cannot write " + target_ + ": the output (" + what + ") needs about " +
        format_number(std::ceil(bytes / 1e6)) + " MB, and its file system has " +
        format_number(std::floor(free / 1e6)) + " MB free");
}

namespace {

// Only the path is lowered, so suffix must be given in lower case. The cast is needed because
// tolower is undefined for negative char values.
bool ends_with_lower(std::string_view path, std::string_view suffix) {
  if (path.size() < suffix.size()) return false;
  for (std::size_t k = 0; k < suffix.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(
            path[path.size() - suffix.size() + k])) != suffix[k])
      return false;
  return true;
}

// Part k (from 0) of the VRT `path`: NAME.part-(k+1).tif beside NAME.vrt.
std::string part_path(const std::string &path, unsigned k) {
  // Cuts off four characters, so path must end in .vrt: "out/map.vrt" with k = 0 gives
  // "out/map.part-1.tif".
  return path.substr(0, path.size() - 4) + ".part-" + std::to_string(k + 1) +
         ".tif";
}

}  // namespace

bool is_vrt_path(std::string_view path) { return ends_with_lower(path, ".vrt"); }

bool is_geotiff_path(std::string_view path) {
  return ends_with_lower(path, ".tif") || ends_with_lower(path, ".tiff") ||
         is_vrt_path(path);
}

void check_crs(const std::string &crs) {
  // The quiet handler keeps GDAL from printing its own message; it stays installed after this
  // call.
  CPLSetErrorHandler(CPLQuietErrorHandler);
  OGRSpatialReference reference;
  if (reference.SetFromUserInput(crs.c_str()) != OGRERR_NONE)
    throw UsageError(
        "--crs: \"" + crs.substr(0, 40) + (crs.size() > 40 ? "...": "") +
        "\" is not a coordinate system GDAL knows (for example EPSG:28992)");
}

// An open GeoTIFF being written by rows (a VRT's: this process's part).
struct Output::Raster {
  // Owned. Null until begin_geotiff creates it, in a part without rows, and again once commit has
  // taken it to close it.
  GDALDataset *dataset = nullptr;
  Grid grid;
  std::size_t bands = 0;
  std::vector<std::string> names;
  // A VRT's slabs: the first row of each within its part's file.
  std::vector<std::size_t> offsets;
  std::size_t own_rows = 0;   // rows of this process's part
  // Scratch space resized by each write; geotiff_band puts the rows of a single band in it.
  std::vector<double> rows;  // pixel-interleaved rows, north up
  ~Raster() {
    if (dataset) GDALClose(dataset);
  }
};

Output::Output(const std::string &path, RasterPart part)
    : path_(path),
      geotiff_(is_geotiff_path(path)),
      vrt_(is_vrt_path(path)),
      part_(std::move(part)) {
  const std::string job = vrt_ && !part_.job.empty() ? "." + part_.job : "";
  if (!vrt_ || part_.part == 0) {
    file_.emplace(path, job.empty() ? "" : "vrt" + job);
    if (geotiff_ && !file_->is_atomic())
      throw UsageError("-o " + name_of(path) +
                       ": a GeoTIFF is written to a file, not to a pipe or "
                       "device (give a file name ending in .tif)");
  }
  if (!vrt_) return;
  part_file_.emplace(part_path(path, part_.part), job.empty() ? "" : "part" + job);
  if (job.empty()) return;
  // Part 0 removes the other parts' temporary files on a failure, part 1
  // part 0's and the VRT's.
  const std::string folder = folder_of(part_file_->temporary());
  // Has to build the same name as OutputFile's constructor; a change to one needs the other. The
  // folder is taken from this part's temporary file because links may have been resolved there.
  const auto temporary = [&](const std::string &file, const char *kind) {
    return folder + "/." + base_of(file) + "." + kind + job;
  };
  if (part_.part == 0)
    for (unsigned k = 1; k < part_.parts; ++k)
      peer_temporaries_.push_back(temporary(part_path(path, k), "part"));
  if (part_.part == 1)
    peer_temporaries_ = {temporary(part_path(path, 0), "part"),
                         temporary(path, "vrt")};
  for (const std::string &name : peer_temporaries_) register_temporary(name);
}

Output::~Output() {
  // A failed run: the other parts' temporary files too (a killed process
  // leaves its own); the others remove theirs as well, and the loser of a
  // race finds nothing to remove.
  for (const std::string &path : peer_temporaries_) {
    // The list is empty after a successful commit, so this loop does work only for a run that
    // stopped earlier.
    unlink(path.c_str());
    forget_temporary(path);
  }
}
// A moved-from vector is empty, so the source's destructor unlinks none of the peers' files.
Output::Output(Output &&) noexcept = default;

void Output::begin_csv(const std::vector<std::string> &names) {
  std::string header;
  for (std::size_t c = 0; c < names.size(); ++c)
    header += (c ? "," : "") + names[c];
  header += '\n';
  file_->write(header);
}

void Output::csv_rows(std::span<const std::span<const double>> columns) {
  // The first column sets the number of rows; the others must be at least as long, which is not
  // checked here.
  const std::size_t rows = columns.empty() ? 0 : columns[0].size();
  std::string text;
  // Allows 24 characters a number, for at most 65536 rows, so that a long table does not reserve
  // its whole text.
  text.reserve(std::min<std::size_t>(rows, 1 << 16) * columns.size() * 24);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c) text += ',';
      append_number(text, columns[c][r]);
    }
    text += '\n';
    if (text.size() >= write_piece) {
      file_->write(text);
      text.clear();
    }
  }
  file_->write(text);
}

void Output::write_csv(const std::vector<Column> &columns) {
  std::vector<std::string> names;
  std::vector<std::span<const double>> values;
  for (const Column &c : columns) {
    names.push_back(c.name);
    values.push_back(c.values);
  }
  begin_csv(names);
  csv_rows(values);
}

// Has to come before begin_geotiff, which otherwise gives all rows to part 0.
void Output::set_slabs(std::vector<RasterSlab> slabs) {
  slabs_ = std::move(slabs);
}

void Output::begin_geotiff(const Grid &grid,
                           const std::vector<std::string> &names,
                           const std::string &crs, bool by_band) {
  if (!geotiff_)
    throw UsageError("GeoTIFF output needs a file name ending in .tif");
  raster_ = std::make_unique<Raster>();
  Raster &r = *raster_;
  r.grid = grid;
  r.bands = names.size();
  r.names = names;
  crs_ = crs;
  // North up: the top row of the raster is the grid's last row.
  double transform[6] = {grid.x0 - grid.dx / 2,
                         grid.dx,
                         0,
                         grid.y0 + (double(grid.ny) - 0.5) * grid.dy,
                         0,
                         -grid.dy};
  std::string file = file_ ? file_->temporary() : "";
  std::size_t height = grid.ny;
  if (vrt_) {
    if (slabs_.empty()) slabs_ = {{0, grid.ny, 0}};
    std::vector<std::size_t> filled(part_.parts, 0);
    std::size_t next_top = 0, own_slabs = 0;
    // Slabs must follow each other from row 0 without gaps, though a part may have several. With
    // ny = 10 and slabs of 4, 3 and 3 rows for parts 0, 1 and 0, the offsets become 0, 0 and 4,
    // and the files get 7 and 3 rows.
    for (const RasterSlab &s : slabs_) {
      if (s.top != next_top || s.part >= part_.parts)
        throw std::logic_error("a VRT's slabs do not cover its rows in order");
      next_top += s.rows;
      r.offsets.push_back(filled[s.part]);
      filled[s.part] += s.rows;
      if (s.part == part_.part && own_slabs++ == 0)
        transform[3] -= double(s.top) * grid.dy;  // the part's first slab
    }
    if (next_top != grid.ny)
      throw std::logic_error("a VRT's slabs do not cover its rows");
    r.own_rows = height = filled[part_.part];
    // The dataset stays null, and commit recognises this case by own_rows being 0.
    if (height == 0) return;  // a part without rows has no file
    // A part of several slabs is not one piece of the map.
    if (own_slabs > 1) transform[3] = std::nan("");
    file = part_file_->temporary();
  }
  CPLSetErrorHandler(CPLQuietErrorHandler);
  // Finished strips go to the file rather than waiting in GDAL's cache
  // (by default 5 % of the machine's memory).
  if (!CPLGetConfigOption("GDAL_CACHEMAX", nullptr))
    CPLSetConfigOption("GDAL_CACHEMAX", "32");
  GDALAllRegister();
  GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (!driver) file_error(path_, "GDAL has no GeoTIFF driver");
  // Strips of one row, written as the rows come: memory is a few rows
  // whatever the grid's size. BIGTIFF when the raster may pass 4 GB.
  const double bytes = double(grid.nx) * double(height) * double(names.size()) * 8;
  // Separate bands let geotiff_band fill one band after another without rewriting compressed
  // strips; pixel interleaving suits geotiff_window, which has all bands of a row at once.
  const char *options[] = {"COMPRESS=DEFLATE", "TILED=NO", "BLOCKYSIZE=1",
                           bytes > 3.5e9 ? "BIGTIFF=YES" : "BIGTIFF=IF_SAFER",
                           by_band ? "INTERLEAVE=BAND" : "INTERLEAVE=PIXEL",
                           nullptr};
  r.dataset =
      driver->Create(file.c_str(), static_cast<int>(grid.nx),
                     static_cast<int>(height), static_cast<int>(names.size()),
                     GDT_Float64, const_cast<char **>(options));
  if (!r.dataset) file_error(path_, gdal_message());
  GDALDataset *dataset = r.dataset;
  bool ok = true;
  // NaN marks a part of several slabs, which gets no position of its own; the VRT places its rows.
  if (!std::isnan(transform[3]))
    ok = ok && dataset->SetGeoTransform(transform) == CE_None;
  if (!crs.empty()) {
    OGRSpatialReference reference;
    ok = ok && reference.SetFromUserInput(crs.c_str()) == OGRERR_NONE &&
         dataset->SetSpatialRef(&reference) == CE_None;
  }
  for (std::size_t b = 0; ok && b < names.size(); ++b) {
    GDALRasterBand *band = dataset->GetRasterBand(static_cast<int>(b + 1));
    band->SetDescription(names[b].c_str());
    ok = band->SetNoDataValue(std::nan("")) == CE_None;
  }
  if (!ok) file_error(path_, gdal_message());
}

// Finds the last slab that starts at or above row top. With slabs starting at 0, 4 and 7, two rows
// from 5 fit the second, while three would run into the third, perhaps in another file, and throw.
std::size_t Output::slab_of(std::size_t top, std::size_t rows) const {
  std::size_t k = 0;
  while (k + 1 < slabs_.size() && slabs_[k + 1].top <= top) ++k;
  if (top + rows > slabs_[k].top + slabs_[k].rows)
    throw std::logic_error("rows across slabs of a VRT");
  return k;
}

void Output::geotiff_window(std::size_t first_col, std::size_t cols,
                            std::size_t first_row, std::size_t rows,
                            std::span<const std::span<const double>> bands) {
  Raster &r = *raster_;
  // Grid rows count from the south and raster rows from the north: with ny = 10, three rows from
  // first_row 0 start at raster row 7.
  std::size_t top = r.grid.ny - (first_row + rows);
  if (vrt_) {  // the window's place in this process's part, if it is its
    const std::size_t k = slab_of(top, rows);
    // A window of another part is skipped without an error.
    if (slabs_[k].part != part_.part) return;
    // In a slab with top 7 and offset 4, raster row 8 becomes row 5 of the part's file.
    top = r.offsets[k] + (top - slabs_[k].top);
  }
  const std::size_t nb = r.bands;
  r.rows.resize(rows * cols * nb);
  // Raster rows top down: grid row first_row + rows - 1 comes first.
  for (std::size_t j = 0; j < rows; ++j) {
    const std::size_t source = rows - 1 - j;
    for (std::size_t b = 0; b < nb; ++b)
      for (std::size_t i = 0; i < cols; ++i)
        r.rows[(j * cols + i) * nb + b] = bands[b][source * cols + i];
  }
  const int pixel = int(nb * sizeof(double));
  // Clears older errors, as the check after the flush looks at GDAL's last error and would report
  // them as this window's.
  CPLErrorReset();
  // The spacings describe r.rows: nb doubles from cell to cell, cols cells from line to line, one
  // double from band to band. The line spacing is computed as GSpacing so that a wide row does not
  // overflow an int.
  if (r.dataset->RasterIO(GF_Write, static_cast<int>(first_col),
                          static_cast<int>(top), static_cast<int>(cols),
                          static_cast<int>(rows), r.rows.data(),
                          static_cast<int>(cols), static_cast<int>(rows),
                          GDT_Float64, int(nb), nullptr, pixel,
                          GSpacing(pixel) * GSpacing(cols), sizeof(double),
                          nullptr) != CE_None)
    file_error(path_, gdal_message());
  // Rows complete to their end are compressed and written now (by the
  // stream's writer, beside the work) rather than all when the file is
  // closed.
  if (first_col + cols == r.grid.nx) {
    // Cleared so that a value found after the flush was set during it and is not left from an
    // earlier call.
    errno = 0;
    r.dataset->FlushCache(false);
    const int written = errno;  // GDAL's message does not name the cause
    if (CPLGetLastErrorType() >= CE_Failure)
      file_error(path_, gdal_message() +
                            (written ? std::string(" (") + std::strerror(written) + ")"
                                     : std::string()));
  }
}

void Output::geotiff_band(std::size_t band, std::size_t first_row,
                          std::size_t rows, std::span<const double> values) {
  Raster &r = *raster_;
  const std::size_t nx = r.grid.nx;
  std::size_t top = r.grid.ny - (first_row + rows);
  if (vrt_) {
    const std::size_t k = slab_of(top, rows);
    if (slabs_[k].part != part_.part) return;
    top = r.offsets[k] + (top - slabs_[k].top);
  }
  // Raster rows top down, some 2^16 cells at a time (GDAL writes each
  // finished strip), so that no copy of the band is made.
  const std::size_t piece = std::max<std::size_t>(1, (1 << 16) / std::max<std::size_t>(nx, 1));
  GDALRasterBand *target = r.dataset->GetRasterBand(int(band + 1));
  // A grid 1000 cells wide goes out 65 rows at a time; one wider than 65536 cells, row by row.
  for (std::size_t done = 0; done < rows; done += piece) {
    const std::size_t n = std::min(piece, rows - done);
    r.rows.resize(n * nx);
    for (std::size_t j = 0; j < n; ++j) {
      // The flip runs over the whole call and not within the piece: with rows = 100 and done = 65,
      // the piece starts with source row 34.
      const std::size_t source = rows - 1 - (done + j);
      std::copy_n(values.begin() + std::ptrdiff_t(source * nx), nx,
                  r.rows.begin() + std::ptrdiff_t(j * nx));
    }
    CPLErrorReset();
    if (target->RasterIO(GF_Write, 0, int(top + done), int(nx), int(n),
                         r.rows.data(), int(nx), int(n), GDT_Float64, 0, 0,
                         nullptr) != CE_None)
      file_error(path_, gdal_message());
  }
}

void Output::write_geotiff(const Grid &grid, const std::vector<Column> &bands,
                           const std::string &crs) {
  std::vector<std::string> names;
  std::vector<std::span<const double>> values;
  for (const Column &c : bands) {
    names.push_back(c.name);
    values.push_back(c.values);
  }
  begin_geotiff(grid, names, crs);
  // One window for the whole grid, so slab_of throws here for a VRT whose rows are divided among
  // slabs.
  geotiff_window(0, grid.nx, 0, grid.ny, values);
}

// The VRT's XML, through GDAL's XML writer (which escapes the text): GDAL's
// own VRT writer names its sources relative to the working folder, not to
// the VRT, unless the sources exist when it writes, which the parts, not
// yet renamed, do not.
void Output::write_vrt() {
  const Raster &r = *raster_;
  const Grid &g = r.grid;
  // The height of each part's file, summed over its slabs as in begin_geotiff.
  std::vector<std::size_t> part_rows(part_.parts, 0);
  for (const RasterSlab &s : slabs_) part_rows[s.part] += s.rows;
  const auto text = [](std::size_t v) { return std::to_string(v); };
  CPLXMLNode *root = CPLCreateXMLNode(nullptr, CXT_Element, "VRTDataset");
  CPLAddXMLAttributeAndValue(root, "rasterXSize", text(g.nx).c_str());
  CPLAddXMLAttributeAndValue(root, "rasterYSize", text(g.ny).c_str());
  if (!crs_.empty()) {
    OGRSpatialReference reference;
    reference.SetFromUserInput(crs_.c_str());
    // The transform gives x before y, whatever order the coordinate system defines. The mapping
    // written below tells the reader so: a system with latitude first, such as EPSG:4326, gets
    // "2,1".
    reference.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    char *wkt = nullptr;
    reference.exportToWkt(&wkt);
    CPLXMLNode *srs = CPLCreateXMLElementAndValue(root, "SRS", wkt ? wkt : "");
    CPLFree(wkt);
    std::string mapping;
    for (int axis : reference.GetDataAxisToSRSAxisMapping()) {
      if (!mapping.empty()) mapping += ',';
      mapping += std::to_string(axis);
    }
    CPLAddXMLAttributeAndValue(srs, "dataAxisToSRSAxisMapping", mapping.c_str());
  }
  // GDAL wants the outer corner of the top left cell, while x0 and y0 are cell centres. With x0 =
  // y0 = 0.5, steps of 1 and ny = 10, the corner is (0, 10). It must agree with the transform in
  // begin_geotiff.
  const double transform[6] = {g.x0 - g.dx / 2, g.dx, 0,
                               g.y0 + (double(g.ny) - 0.5) * g.dy, 0, -g.dy};
  std::string numbers;
  for (double v : transform)
    numbers += (numbers.empty() ? "" : ", ") + format_number(v);
  CPLCreateXMLElementAndValue(root, "GeoTransform", numbers.c_str());
  for (std::size_t b = 0; b < r.bands; ++b) {
    CPLXMLNode *band = CPLCreateXMLNode(root, CXT_Element, "VRTRasterBand");
    CPLAddXMLAttributeAndValue(band, "dataType", "Float64");
    CPLAddXMLAttributeAndValue(band, "band", text(b + 1).c_str());
    CPLCreateXMLElementAndValue(band, "Description", r.names[b].c_str());
    CPLCreateXMLElementAndValue(band, "NoDataValue", "nan");
    for (std::size_t k = 0; k < slabs_.size(); ++k) {
      const RasterSlab &s = slabs_[k];
      if (s.rows == 0) continue;
      CPLXMLNode *source = CPLCreateXMLNode(band, CXT_Element, "SimpleSource");
      CPLXMLNode *name = CPLCreateXMLElementAndValue(
          source, "SourceFilename", base_of(part_path(path_, s.part)).c_str());
      // Only the base name is stored, relative to the VRT, so the files can be moved together to
      // another folder.
      CPLAddXMLAttributeAndValue(name, "relativeToVRT", "1");
      CPLCreateXMLElementAndValue(source, "SourceBand", text(b + 1).c_str());
      // The part's shape, so that a reader opens a part only to read it.
      CPLXMLNode *shape = CPLCreateXMLNode(source, CXT_Element, "SourceProperties");
      CPLAddXMLAttributeAndValue(shape, "RasterXSize", text(g.nx).c_str());
      CPLAddXMLAttributeAndValue(shape, "RasterYSize", text(part_rows[s.part]).c_str());
      CPLAddXMLAttributeAndValue(shape, "DataType", "Float64");
      CPLAddXMLAttributeAndValue(shape, "BlockXSize", text(g.nx).c_str());
      CPLAddXMLAttributeAndValue(shape, "BlockYSize", "1");
      const auto rect = [&](const char *what, std::size_t y) {
        CPLXMLNode *node = CPLCreateXMLNode(source, CXT_Element, what);
        CPLAddXMLAttributeAndValue(node, "xOff", "0");
        CPLAddXMLAttributeAndValue(node, "yOff", text(y).c_str());
        CPLAddXMLAttributeAndValue(node, "xSize", text(g.nx).c_str());
        CPLAddXMLAttributeAndValue(node, "ySize", text(s.rows).c_str());
      };
      // Both rectangles have the same size, so nothing is resampled. In the example of 4, 3 and 3
      // rows, the third slab is read from row 4 of part 0's file and placed at row 7.
      rect("SrcRect", r.offsets[k]);
      rect("DstRect", s.top);
    }
  }
  char *xml = CPLSerializeXMLTree(root);
  CPLDestroyXMLNode(root);
  const std::string content = xml ? xml : "";
  CPLFree(xml);
  file_->write(content);
}

void Output::start_writeback() noexcept {
  if (file_) file_->start_writeback();
  if (part_file_) part_file_->start_writeback();
}

void Output::commit() {
  if (raster_ && raster_->dataset) {
    CPLErrorReset();
    GDALDataset *dataset = raster_->dataset;
    // Cleared before the close, so that an exception below does not make Raster's destructor close
    // the dataset a second time.
    raster_->dataset = nullptr;
    GDALClose(dataset);  // writes what is left; errors are GDAL's last error
    const bool ok = CPLGetLastErrorType() < CE_Failure;
    if (!ok) file_error(path_, gdal_message());
  }
  if (!vrt_) {
    raster_.reset();
    file_->commit();
    return;
  }
  if (!raster_) throw std::logic_error("a VRT committed before its raster");
  // Every part complete, then every part in place, then the VRT.
  const bool has_rows = raster_->own_rows > 0;
  // The content is complete on disk but not yet renamed. If the agreement that follows throws, the
  // files of an earlier run are still in place.
  if (has_rows) part_file_->finish();
  if (part_.agree) part_.agree();
  // A part without rows has no file: one of that name is an earlier run's.
  if (has_rows)
    part_file_->commit();
  else
    unlink(part_path(path_, part_.part).c_str());
  // The VRT is put in place only after this second agreement, when the parts it names have been
  // renamed.
  if (part_.agree) part_.agree();
  // These files now carry their final names or are left to their own processes, so they are
  // forgotten without being unlinked.
  for (const std::string &path : peer_temporaries_) forget_temporary(path);
  peer_temporaries_.clear();
  if (file_) {
    write_vrt();
    file_->commit();
    // The parts of an earlier run on more processes, which the VRT no
    // longer names.
    for (unsigned k = part_.parts; unlink(part_path(path_, k).c_str()) == 0; ++k) {
    }
  }
  raster_.reset();
}

}  // namespace tesk::cli
