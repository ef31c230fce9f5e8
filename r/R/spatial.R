# Data frames, sp and sf points, and stars grids in; results in the class
# of newdata, with its coordinate reference system.

spatial_kind <- function(x) {
  if (inherits(x, "stars")) return("stars")
  if (inherits(x, "sf") || inherits(x, "sfc")) return("sf")
  if (inherits(x, "Spatial")) return("sp")
  "data.frame"
}

needs <- function(fn, package, kind) {
  if (!requireNamespace(package, quietly = TRUE))
    fail(fn, "a ", kind, " object needs the package '", package, "'")
}

# `data` as a data frame whose coordinates are in the columns named by
# `locations` (for sf, sp and stars they are put there). A stars object
# gives its cell centres and its first attribute; cells where that is NA
# are kept, with attribute `cells` marking the others.
as_frame <- function(fn, data, locations, name = "data") {
  if (missing(data) || is.null(data)) fail(fn, "'", name, "' is missing")
  names <- coordinate_names(fn, locations)
  kind <- spatial_kind(data)
  put <- function(frame, xy) {
    frame[[names[1L]]] <- unname(xy[, 1L])
    frame[[names[2L]]] <- unname(xy[, 2L])
    frame
  }
  frame <- switch(kind,
    sf = {
      needs(fn, "sf", "sf")
      geometry <- sf::st_geometry(data)
      if (length(geometry) && !all(sf::st_is(geometry, "POINT")))
        fail(fn, "'", name, "' must hold points, not other geometries")
      attributes <- if (inherits(data, "sf")) sf::st_drop_geometry(data) else
        data.frame(row.names = seq_along(geometry))
      put(as.data.frame(attributes), sf::st_coordinates(geometry))
    },
    sp = {
      needs(fn, "sp", "sp")
      xy <- sp::coordinates(data)
      attributes <- if (methods::.hasSlot(data, "data")) as.data.frame(data@data) else
        data.frame(row.names = seq_len(nrow(xy)))
      put(attributes, xy)
    },
    stars = {
      needs(fn, "stars", "stars")
      if (length(dim(data)) != 2L)
        fail(fn, "'", name, "' must be a stars grid of two dimensions (x and y)")
      xy <- as.matrix(sf::st_coordinates(data)[, 1:2])
      attributes <- as.data.frame(lapply(unclass(data), function(a) as.vector(a)))
      put(attributes, xy)
    },
    as_data_frame(fn, data, name))
  if (nrow(frame) == 0L) fail(fn, "'", name, "' has no rows")
  frame
}

# The result at the locations of newdata: var1.pred, var1.var (or sim1 ...)
# as a data frame with the coordinates, an sf with newdata's geometry, an
# sp object like newdata, or a stars grid with one attribute per column.
as_result <- function(newdata, coords, columns) {
  columns <- as.data.frame(columns)
  switch(spatial_kind(newdata),
    sf = sf::st_sf(columns, geometry = sf::st_geometry(newdata)),
    sp = {
      if (methods::.hasSlot(newdata, "data")) {
        newdata@data <- columns
        newdata
      } else {
        sp::SpatialPointsDataFrame(newdata, columns)
      }
    },
    stars = {
      out <- newdata[1L]
      d <- dim(out)
      for (k in seq_along(columns)) out[[names(columns)[k]]] <- array(columns[[k]], d)
      out[names(columns)]
    },
    {
      result <- data.frame(coords$x, coords$y, columns)
      names(result)[1:2] <- coords$names
      result
    })
}

# The coordinate reference system of sf, stars or sp objects (an sf crs),
# or NULL for plain data or without sf to read it.
crs_of <- function(x) {
  kind <- spatial_kind(x)
  if (kind == "data.frame" || !requireNamespace("sf", quietly = TRUE)) return(NULL)
  crs <- tryCatch(sf::st_crs(x), error = function(e) NULL)
  if (is.null(crs) || is.na(crs)) NULL else crs
}

# Data and new locations in two known coordinate systems would be kriged
# as if they were one: refused, as gstat refuses them.
check_same_crs <- function(fn, data_crs, newdata) {
  new_crs <- crs_of(newdata)
  if (is.null(data_crs) || is.null(new_crs) || data_crs == new_crs) return(invisible())
  label <- function(crs) if (!is.na(crs$epsg)) paste0("EPSG:", crs$epsg) else crs$input
  fail(fn, "'data' and 'newdata' are in different coordinate reference systems (",
       label(data_crs), " and ", label(new_crs), "): transform one to the other's, ",
       "e.g. with sf::st_transform()")
}

# Where a stars grid's first attribute is NA the cell lies outside the
# area (a mask): no prediction is made there.
inside_mask <- function(newdata, frame) {
  if (spatial_kind(newdata) != "stars" || length(newdata) == 0L) return(rep(TRUE, nrow(frame)))
  !is.na(as.vector(newdata[[1L]]))
}
