# sf, sp and stars in and out.
has_sf <- function() requireNamespace("sf", quietly = TRUE) && has_gstat()
has_stars <- function() requireNamespace("stars", quietly = TRUE) && has_sf()
meuse_model <- tk_model(0.59, "Sph", 897, nugget = 0.05)

test_that("sf in, sf out with the same CRS and the data frame's numbers", {
  skip_if_not(has_sf())
  d <- meuse_data()
  points <- sf::st_as_sf(d$meuse, coords = c("x", "y"), crs = 28992)
  grid <- sf::st_as_sf(d$grid[1:200, ], coords = c("x", "y"), crs = 28992)
  k <- tk_krige(log(zinc) ~ x + y, points, grid, meuse_model, nmax = 40)
  expect_s3_class(k, "sf")
  expect_identical(sf::st_crs(k), sf::st_crs(grid))
  plain <- tk_krige(log(zinc) ~ x + y, d$meuse, d$grid[1:200, ], meuse_model, nmax = 40)
  expect_identical(k$var1.pred, plain$var1.pred)
  expect_identical(k$var1.var, plain$var1.var)
  v <- tk_variogram(log(zinc) ~ 1, points)
  expect_identical(v$gamma, tk_variogram(log(zinc) ~ 1, d$meuse)$gamma)
  cv <- tk_krige_cv(log(zinc) ~ 1, points, meuse_model, nmax = 30)
  expect_s3_class(cv, "sf")
  expect_identical(sf::st_crs(cv), sf::st_crs(points))
})

test_that("sp in, sp out", {
  skip_if_not(has_gstat())
  d <- meuse_data()
  sp::coordinates(d$meuse) <- ~x + y
  sp::coordinates(d$grid) <- ~x + y
  sp::gridded(d$grid) <- TRUE
  k <- tk_krige(log(zinc) ~ 1, d$meuse, d$grid, meuse_model, nmax = 30)
  expect_s4_class(k, "SpatialPixelsDataFrame")
  expect_identical(names(k), c("var1.pred", "var1.var"))
  cv <- tk_krige_cv(log(zinc) ~ 1, d$meuse, meuse_model)
  expect_s4_class(cv, "SpatialPointsDataFrame")
  expect_identical(cv$residual,
                   tk_krige_cv(log(zinc) ~ 1, meuse_data()$meuse, meuse_model)$residual)
})

test_that("stars in, stars out, cells outside the mask left NA", {
  skip_if_not(has_stars())
  d <- meuse_data()
  grid <- stars::st_as_stars(stars::st_rasterize(
    sf::st_as_sf(d$grid, coords = c("x", "y"), crs = 28992)["dist"], dx = 40, dy = 40))
  points <- sf::st_as_sf(d$meuse, coords = c("x", "y"), crs = 28992)
  k <- tk_krige(log(zinc) ~ 1, points, grid, meuse_model, nmax = 30)
  expect_s3_class(k, "stars")
  expect_identical(names(k), c("var1.pred", "var1.var"))
  expect_identical(dim(k), dim(grid))
  expect_identical(sf::st_crs(k), sf::st_crs(grid))
  expect_identical(is.na(as.vector(k$var1.pred)), is.na(as.vector(grid$dist)))
  # The cell centres are the data frame's locations.
  xy <- sf::st_coordinates(grid)[!is.na(as.vector(grid$dist)), ]
  plain <- tk_krige(log(zinc) ~ 1, d$meuse, data.frame(x = xy[, 1], y = xy[, 2]),
                    meuse_model, nmax = 30)
  expect_identical(as.vector(k$var1.pred)[!is.na(as.vector(grid$dist))], plain$var1.pred)
  s <- tk_simulate(log(zinc) ~ 1, points, grid, meuse_model, nsim = 2, seed = 4)
  expect_s3_class(s, "stars")
  expect_identical(names(s), c("sim1", "sim2"))
})

test_that("data and newdata in different coordinate systems are refused", {
  skip_if_not(has_sf())
  d <- meuse_data()
  points <- sf::st_as_sf(d$meuse, coords = c("x", "y"), crs = 28992)
  grid <- sf::st_as_sf(d$grid[1:20, ], coords = c("x", "y"), crs = 28992)
  lonlat <- sf::st_transform(grid, 4326)
  message <- "in different coordinate reference systems \\(EPSG:28992 and EPSG:4326\\)"
  expect_error(tk_krige(log(zinc) ~ 1, points, lonlat, meuse_model), message)
  expect_error(predict(tk_kriging_fit(log(zinc) ~ 1, points, meuse_model), lonlat), message)
  expect_error(tk_simulate(log(zinc) ~ 1, points, lonlat, meuse_model, seed = 1), message)
  sp_points <- d$meuse
  sp::coordinates(sp_points) <- ~x + y
  sp::proj4string(sp_points) <- sp::CRS("EPSG:28992")
  expect_error(tk_krige(log(zinc) ~ 1, sp_points, lonlat, meuse_model), message)
  # A system on one side only is taken as the same.
  expect_s3_class(tk_krige(log(zinc) ~ 1, sf::st_set_crs(points, NA), grid, meuse_model), "sf")
})
