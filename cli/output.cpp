#include "output.hpp"

#include <cpl_error.h>
#include <cpl_conv.h>
#include <fcntl.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "errors.hpp"
#include "interrupt.hpp"

namespace tesk::cli {

namespace {

// Text is written in pieces of this size; standard output keeps up to
// stdout_buffer_limit bytes until commit.
constexpr std::size_t write_piece = 1 << 20;
constexpr std::size_t stdout_buffer_limit = std::size_t(64) << 20;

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

OutputFile::OutputFile(std::string target) : target_(std::move(target)) {
  if (target_.empty() || target_ == "-") {
    fd_ = 1;
    return;
  }
  if (target_.back() == '/') file_error(target_, "not a file name");
  destination_ = target_;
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
    temporary_ = destination_;
    return;
  }
  std::string pattern =
      folder_of(destination_) + "/." + base_of(destination_) + ".XXXXXX";
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) file_error(target_, std::strerror(errno));
  register_temporary(pattern);
  temporary_ = std::move(pattern);
  atomic_ = true;
  // The permissions of the file replaced, or those a new file gets (mkstemp
  // makes it private).
  mode_t mode;
  if (exists) {
    mode = info.st_mode & 07777;
    if (geteuid() == 0 && fchown(fd_, info.st_uid, info.st_gid) != 0) {
      // Ownership is kept where possible; the content matters more.
    }
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(fd_, mode) != 0) {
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
      stream_open_(other.stream_open_),
      stream_(other.stream_),
      buffer_(std::move(other.buffer_)),
      failure_(std::move(other.failure_)) {
  other.fd_ = -1;
  other.stream_open_ = false;
  other.atomic_ = false;
  other.committed_ = true;  // the moved-from object removes nothing
}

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
  const std::size_t limit = fd_ == 1 ? stdout_buffer_limit : write_piece;
  if (buffer_.size() >= limit) flush();
}

void OutputFile::record_failure(const std::string &why) noexcept {
  if (failure_.empty()) failure_ = why.empty() ? "write failed" : why;
}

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

int OutputFile::stream_close(void *self) {
  static_cast<OutputFile *>(self)->stream_open_ = false;
  return 0;
}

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
  if (std::fclose(stream_) != 0) record_failure("cannot write " + target_);
  stream_open_ = false;
}

void OutputFile::commit() {
  if (committed_) return;
  if (stream_open_) file_error(target_, "its stream was not closed");
  if (!failure_.empty()) throw FileError(failure_);
  flush();
  if (fd_ == 1) {
    committed_ = true;
    return;
  }
  if (atomic_) {
    if (fsync(fd_) != 0) file_error(target_, std::strerror(errno));
  }
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) file_error(target_, std::strerror(errno));
  if (!atomic_) {
    committed_ = true;
    return;
  }
  if (const int error = rename_registered(temporary_, destination_))
    file_error(target_, std::strerror(error));
  committed_ = true;
  // The rename itself survives a crash once the folder is synced.
  const int folder = open(folder_of(destination_).c_str(), O_RDONLY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
}

void OutputFile::check_space(double bytes, const std::string &what) const {
  if (!atomic_) return;
  struct statvfs info;
  if (statvfs(folder_of(destination_).c_str(), &info) != 0) return;
  const double free = double(info.f_bavail) * double(info.f_frsize);
  if (bytes > free)
    throw ResourceShortage(
        "cannot write " + target_ + ": the output (" + what + ") needs about " +
        format_number(std::ceil(bytes / 1e6)) + " MB, and its file system has " +
        format_number(std::floor(free / 1e6)) + " MB free");
}

bool is_geotiff_path(std::string_view path) {
  auto ends_with = [&](std::string_view suffix) {
    if (path.size() < suffix.size()) return false;
    for (std::size_t k = 0; k < suffix.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(
              path[path.size() - suffix.size() + k])) != suffix[k])
        return false;
    return true;
  };
  return ends_with(".tif") || ends_with(".tiff");
}

void check_crs(const std::string &crs) {
  CPLSetErrorHandler(CPLQuietErrorHandler);
  OGRSpatialReference reference;
  if (reference.SetFromUserInput(crs.c_str()) != OGRERR_NONE)
    throw UsageError(
        "--crs: \"" + crs.substr(0, 40) + (crs.size() > 40 ? "...": "") +
        "\" is not a coordinate system GDAL knows (for example EPSG:28992)");
}

// An open GeoTIFF being written by rows.
struct Output::Raster {
  GDALDataset *dataset = nullptr;
  Grid grid;
  std::size_t bands = 0;
  std::vector<double> rows;  // pixel-interleaved rows, north up
  ~Raster() {
    if (dataset) GDALClose(dataset);
  }
};

Output::Output(const std::string &path)
    : path_(path), geotiff_(is_geotiff_path(path)), file_(path) {
  if (geotiff_ && !file_.is_atomic())
    throw UsageError("-o " + name_of(path) +
                     ": a GeoTIFF is written to a file, not to a pipe or "
                     "device (give a file name ending in .tif)");
}

Output::~Output() = default;
Output::Output(Output &&) noexcept = default;

void Output::begin_csv(const std::vector<std::string> &names) {
  std::string header;
  for (std::size_t c = 0; c < names.size(); ++c)
    header += (c ? "," : "") + names[c];
  header += '\n';
  file_.write(header);
}

void Output::csv_rows(std::span<const std::span<const double>> columns) {
  const std::size_t rows = columns.empty() ? 0 : columns[0].size();
  std::string text;
  text.reserve(std::min<std::size_t>(rows, 1 << 16) * columns.size() * 24);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c) text += ',';
      append_number(text, columns[c][r]);
    }
    text += '\n';
    if (text.size() >= write_piece) {
      file_.write(text);
      text.clear();
    }
  }
  file_.write(text);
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

void Output::begin_geotiff(const Grid &grid,
                           const std::vector<std::string> &names,
                           const std::string &crs) {
  if (!geotiff_)
    throw UsageError("GeoTIFF output needs a file name ending in .tif");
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
  const double bytes = double(grid.nx) * double(grid.ny) * double(names.size()) * 8;
  const char *options[] = {"COMPRESS=DEFLATE", "TILED=NO", "BLOCKYSIZE=1",
                           bytes > 3.5e9 ? "BIGTIFF=YES" : "BIGTIFF=IF_SAFER",
                           nullptr};
  raster_ = std::make_unique<Raster>();
  raster_->grid = grid;
  raster_->bands = names.size();
  raster_->dataset =
      driver->Create(file_.temporary().c_str(), static_cast<int>(grid.nx),
                     static_cast<int>(grid.ny), static_cast<int>(names.size()),
                     GDT_Float64, const_cast<char **>(options));
  if (!raster_->dataset) file_error(path_, gdal_message());
  GDALDataset *dataset = raster_->dataset;
  bool ok = true;
  // North up: the top row of the raster is the grid's last row.
  double transform[6] = {grid.x0 - grid.dx / 2,
                         grid.dx,
                         0,
                         grid.y0 + (double(grid.ny) - 0.5) * grid.dy,
                         0,
                         -grid.dy};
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

void Output::geotiff_window(std::size_t first_col, std::size_t cols,
                            std::size_t first_row, std::size_t rows,
                            std::span<const std::span<const double>> bands) {
  Raster &r = *raster_;
  const std::size_t nb = r.bands;
  r.rows.resize(rows * cols * nb);
  // Raster rows top down: grid row first_row + rows - 1 comes first.
  for (std::size_t j = 0; j < rows; ++j) {
    const std::size_t source = rows - 1 - j;
    for (std::size_t b = 0; b < nb; ++b)
      for (std::size_t i = 0; i < cols; ++i)
        r.rows[(j * cols + i) * nb + b] = bands[b][source * cols + i];
  }
  const std::size_t top = r.grid.ny - (first_row + rows);
  const int pixel = int(nb * sizeof(double));
  CPLErrorReset();
  if (r.dataset->RasterIO(GF_Write, static_cast<int>(first_col),
                          static_cast<int>(top), static_cast<int>(cols),
                          static_cast<int>(rows), r.rows.data(),
                          static_cast<int>(cols), static_cast<int>(rows),
                          GDT_Float64, int(nb), nullptr, pixel,
                          GSpacing(pixel) * GSpacing(cols), sizeof(double),
                          nullptr) != CE_None)
    file_error(path_, gdal_message());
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
  geotiff_window(0, grid.nx, 0, grid.ny, values);
}

void Output::commit() {
  if (raster_) {
    CPLErrorReset();
    GDALDataset *dataset = raster_->dataset;
    raster_->dataset = nullptr;
    GDALClose(dataset);  // writes what is left; errors are GDAL's last error
    const bool ok = CPLGetLastErrorType() < CE_Failure;
    raster_.reset();
    if (!ok) file_error(path_, gdal_message());
  }
  file_.commit();
}

}  // namespace tesk::cli
