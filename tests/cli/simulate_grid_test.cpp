// `tesk simulate` on grids: the GeoTIFF's bands are the API's grid
// simulation bit for bit, conditional or not; grid-only options and the
// embedding's failure get their messages and exit statuses.
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "tesk/tesk.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  // The command's exit status, or -1 if the shell did not exit normally.
  int status;
  std::string err;
};

class SimulateGrid : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir = fs::temp_directory_path() /
          ("tesk_simulate_grid_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string &name) const { return (dir / name).string(); }

  // The arguments go through a shell, so a model with spaces or parentheses needs its own quotes.
  // Each run overwrites the captured output of the one before.
  Outcome run(const std::string &arguments) const {
    const std::string err = path("stderr.txt");
    const std::string command = std::string(TESK_COMMAND) + " simulate " +
                                arguments + " > " + path("stdout.txt") +
                                " 2> " + err;
    const int status = std::system(command.c_str());
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
  }

  // Every band of a GeoTIFF, rows from the bottom up as the API lists them.
  std::vector<std::vector<double>> bands(const std::string &file) const {
    GDALAllRegister();
    auto *tif = static_cast<GDALDataset *>(GDALOpen(file.c_str(), GA_ReadOnly));
    EXPECT_NE(tif, nullptr);
    // A fatal assertion cannot be used in a function that returns a value, so a failed open is
    // recorded above and left here, before the null pointer is used.
    if (tif == nullptr) return {};
    const int nx = tif->GetRasterXSize(), ny = tif->GetRasterYSize();
    std::vector<std::vector<double>> out;
    for (int b = 1; b <= tif->GetRasterCount(); ++b) {
      std::vector<double> raster(std::size_t(nx) * ny), flipped(raster.size());
      EXPECT_EQ(tif->GetRasterBand(b)->RasterIO(GF_Read, 0, 0, nx, ny, raster.data(), nx,
                                                ny, GDT_Float64, 0, 0),
                CE_None);
      // The raster's row 0 is the top one, the API's the bottom one: with ny = 48, row 0 goes to
      // row 47.
      for (int row = 0; row < ny; ++row)
        for (int col = 0; col < nx; ++col)
          flipped[std::size_t(ny - 1 - row) * nx + col] = raster[std::size_t(row) * nx + col];
      out.push_back(flipped);
    }
    GDALClose(tif);
    return out;
  }
};

// Compares exactly, without a tolerance, band r + 1 of the file with realisation r. A fatal
// assertion here leaves this helper but not the test that called it.
void expect_bands(const std::vector<std::vector<double>> &got,
                  const tesk::GridRealisations &want) {
  ASSERT_EQ(got.size(), want.count);
  for (std::size_t r = 0; r < want.count; ++r) {
    const auto w = want.realisation(r);
    ASSERT_EQ(got[r].size(), w.size());
    for (std::size_t k = 0; k < w.size(); ++k) ASSERT_EQ(got[r][k], w[k]) << r << " " << k;
  }
}

TEST_F(SimulateGrid, BandsAreTheApisFields) {
  const char *model = "0.1 Nug + 1 Exp(5, anis = (45, 0.5))";
  // The same grid as 0:64:64,0:48:48 on the command line: cells of size 1 with the first centre at
  // 0.5. Grid, seed, count and model must agree on both sides for the fields to be equal.
  const tesk::Grid grid{0.5, 0.5, 1, 1, 64, 48};
  tesk::GridSimulationOptions o;
  o.seed = 9;
  o.realisations = 3;
  Outcome r = run("--grid 0:64:64,0:48:48 --model \"" + std::string(model) +
              "\" --nsim 3 --seed 9 --method fft --threads 3 -o " + path("f.tif"));
  ASSERT_EQ(r.status, 0) << r.err;
  // Twice the 64 x 48 cells of the grid in each direction.
  EXPECT_NE(r.err.find("circulant embedding on a periodic grid of 128 x 96"),
            std::string::npos)
      << r.err;
  expect_bands(bands(path("f.tif")), tesk::simulate_grid(grid, tesk::parse_model(model), o));

  // The temporary stream closes at the end of the statement, so the data are on disk before the
  // command reads them. The points and values below must repeat these rows, x first and then y.
  std::ofstream(path("data.csv")) << "x,y,z\n3.2,4.1,1.5\n40,30.5,-0.5\n60.2,10,0.3\n"
                                     "20,40,0\n70,50,1\n";
  const tesk::Points p{{3.2, 40, 60.2, 20, 70}, {4.1, 30.5, 10, 40, 50}};
  const std::vector<double> z{1.5, -0.5, 0.3, 0, 1};
  // Set after the unconditional comparison, to match --nmax 3 in the conditional run; seed and
  // count carry over from above.
  o.neighbourhood = tesk::Neighbourhood{3, 1};
  r = run("--grid 0:64:64,0:48:48 --model \"" + std::string(model) + "\" --condition " +
          path("data.csv") + " --nmax 3 --trend 1 --nsim 3 --seed 9 -o " + path("c.tif"));
  ASSERT_EQ(r.status, 0) << r.err;
  expect_bands(bands(path("c.tif")),
               tesk::simulate_grid_conditional(grid, tesk::DataView(p, z),
                                               tesk::parse_model(model),
                                               tesk::Trend::degree(1), o));
}

TEST_F(SimulateGrid, BadChoicesGetMessages) {
  // The embedding that fails for a range of 300 on a grid 64 wide is a failure of the run, status
  // 1, and its message must mention an option that helps; the other three are wrong usage, status
  // 2.
  const struct {
    std::string arguments, message;
    int status;
  } cases[] = {
      {"--grid 0:64:64,0:64:64 --model \"1 Gau(300)\" --embedding-factor 2 --seed 1",
       "--clip-negative", 1},
      {"--grid 0:64:64,0:64:64 --model \"1 Exp(3)\" --method fast --seed 1", "--method", 2},
      {"--grid 0:64:64,0:64:64 --model \"1 Exp(3)\" --nmax 5 --seed 1", "--condition", 2},
      {"--grid 0:64:64,0:64:64 --model \"1 Exp(3)\" --nsim 0 --seed 1", "--nsim", 2},
  };
  for (const auto &c : cases) {
    const Outcome r = run(c.arguments + " -o " + path("bad.tif"));
    EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The cases share one output name, so a file left by one would also fail those after it.
    EXPECT_FALSE(fs::exists(path("bad.tif")));
  }
}

}  // namespace
