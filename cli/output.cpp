#include "output.hpp"

#include <cpl_error.h>
#include <fcntl.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "errors.hpp"

namespace tesk::cli {

namespace {

std::string folder_of(const std::string &path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void file_error(const std::string &path, const std::string &what) {
  throw FileError("cannot write " + path + ": " + what);
}

std::string gdal_message() {
  const char *message = CPLGetLastErrorMsg();
  return message && *message ? message : "GDAL failed";
}

}  // namespace

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)) {
  if (target_.empty() || target_.back() == '/')
    file_error(target_, "not a file name");
  // Through a symbolic link, the file it points to is replaced, not the link.
  destination_ = target_;
  if (char *resolved = realpath(target_.c_str(), nullptr)) {
    destination_ = resolved;
    std::free(resolved);
  }
  struct stat info;
  if (stat(destination_.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) file_error(target_, "it is a folder");
    // A device or a pipe (/dev/null, /dev/stdout) is written to directly:
    // renaming onto it would replace it.
    if (!S_ISREG(info.st_mode)) {
      if (access(destination_.c_str(), W_OK) != 0)
        file_error(target_, std::strerror(errno));
      temporary_ = destination_;
      committed_ = true;
      return;
    }
  }
  std::string pattern =
      folder_of(destination_) + "/." + base_of(destination_) + ".XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) file_error(target_, std::strerror(errno));
  // mkstemp makes the file private; give it the permissions a new file gets.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  temporary_ = std::move(pattern);
}

AtomicFile::AtomicFile(AtomicFile &&other) noexcept
    : target_(std::move(other.target_)),
      destination_(std::move(other.destination_)),
      temporary_(std::move(other.temporary_)),
      committed_(other.committed_) {
  other.committed_ = true;  // the moved-from object removes nothing
}

AtomicFile::~AtomicFile() {
  if (!committed_) std::remove(temporary_.c_str());
}

void AtomicFile::commit() {
  if (temporary_ == destination_) return;  // written directly
  if (std::rename(temporary_.c_str(), destination_.c_str()) != 0)
    file_error(target_, std::strerror(errno));
  committed_ = true;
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
        "--crs: \"" + crs +
        "\" is not a coordinate system GDAL knows (for example EPSG:28992)");
}

Output::Output(const std::string &path) : path_(path) {
  if (path.empty() || path == "-") return;
  geotiff_ = is_geotiff_path(path);
  file_.emplace(path);
}

void Output::write_csv(const std::vector<Column> &columns) {
  std::string text;
  for (std::size_t c = 0; c < columns.size(); ++c)
    text += (c ? "," : "") + columns[c].name;
  text += '\n';
  const std::size_t rows = columns.empty() ? 0 : columns[0].values.size();
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c) text += ',';
      text += format_number(columns[c].values[r]);
    }
    text += '\n';
  }
  if (!file_) {
    text_ = std::move(text);
    return;
  }
  std::ofstream out(file_->temporary(), std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) file_error(path_, std::strerror(errno));
}

void Output::commit() {
  if (file_) {
    file_->commit();
    return;
  }
  std::cout << text_ << std::flush;
  if (!std::cout) throw FileError("cannot write to standard output");
}

void check_writable(const std::string &path) { AtomicFile probe(path); }

void Output::write_geotiff(const Grid &grid, const std::vector<Column> &bands,
                           const std::string &crs) {
  if (!file_)
    throw UsageError("GeoTIFF output needs a file name ending in .tif");
  CPLSetErrorHandler(CPLQuietErrorHandler);
  GDALAllRegister();
  GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (!driver) file_error(path_, "GDAL has no GeoTIFF driver");
  const char *options[] = {"COMPRESS=DEFLATE", "TILED=NO", nullptr};
  GDALDataset *dataset =
      driver->Create(file_->temporary().c_str(), static_cast<int>(grid.nx),
                     static_cast<int>(grid.ny), static_cast<int>(bands.size()),
                     GDT_Float64, const_cast<char **>(options));
  if (!dataset) file_error(path_, gdal_message());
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
  std::vector<double> row(grid.nx);
  for (std::size_t b = 0; ok && b < bands.size(); ++b) {
    GDALRasterBand *band = dataset->GetRasterBand(static_cast<int>(b + 1));
    band->SetDescription(bands[b].name.c_str());
    ok = band->SetNoDataValue(std::nan("")) == CE_None;
    for (std::size_t j = 0; ok && j < grid.ny; ++j) {
      const std::size_t source_row = grid.ny - 1 - j;
      for (std::size_t i = 0; i < grid.nx; ++i)
        row[i] = bands[b].values[source_row * grid.nx + i];
      ok = band->RasterIO(GF_Write, 0, static_cast<int>(j),
                          static_cast<int>(grid.nx), 1, row.data(),
                          static_cast<int>(grid.nx), 1, GDT_Float64, 0,
                          0) == CE_None;
    }
  }
  if (ok) {
    CPLErrorReset();
    dataset->FlushCache();
    ok = CPLGetLastErrorType() < CE_Failure;
  }
  const std::string message = ok ? std::string() : gdal_message();
  GDALClose(dataset);
  if (!ok) file_error(path_, message);
}

}  // namespace tesk::cli
