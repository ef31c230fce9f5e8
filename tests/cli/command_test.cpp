// The tesk program end to end: each subcommand on small files against the
// C++ API's results, bad inputs with their messages and exit statuses, no
// output left behind by a failed run, plots, GeoTIFF and thread counts.
#include <fcntl.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <span>
#include <vector>

#include "command_runner.hpp"
#include "tesk/tesk.hpp"

namespace {

namespace fs = std::filesystem;
using tesk_test::read_file;
using tesk_test::Result;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete before a command started next opens it. Binary mode writes the line ends just as
// given, and an existing file is replaced.
void write_file(const fs::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Without a format or precision, to_chars writes the shortest text that reads back as the same
// double. The command therefore gets exactly the coordinates and values the API calls get, which
// the exact comparisons below depend on. The longest such text has 24 characters, so 32 are
// enough; no terminator is written, hence the pointer pair.
std::string number(double v) {
  char buffer[32];
  return std::string(buffer,
                     std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

// A table of numbers as the command writes it: a header, then rows.
struct Table {
  // The header and the columns run in parallel: columns[k] holds the numbers under header[k], in
  // the order of the rows.
  std::vector<std::string> header;
  std::vector<std::vector<double>> columns;
  // Gives the first column of that name by reference, so the table must outlive its use; a
  // temporary table lasts to the end of the statement. An unknown name throws, which GoogleTest
  // reports as a failure of the running test instead of comparing with an empty column.
  const std::vector<double> &operator[](const std::string &name) const {
    for (std::size_t k = 0; k < header.size(); ++k)
      if (header[k] == name) return columns[k];
    throw std::runtime_error("no column " + name);
  }
  std::size_t rows() const { return columns.empty() ? 0 : columns[0].size(); }
};

// Splits at each comma without regard to quotes, which suits tables of plain numbers but not the
// survey's own quoted names. Empty text gives a table without columns. A cell strtod cannot read
// becomes 0, while "nan" becomes NaN, which expect_same can match.
Table parse_table(const std::string &text) {
  Table table;
  std::istringstream lines(text);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ',')) fields.push_back(cell);
    // The first line fixes the number of columns; they must be sized here because the rows below
    // only append to columns that exist.
    if (first) {
      table.header = fields;
      table.columns.resize(fields.size());
      first = false;
      continue;
    }
    // A row of the wrong length is reported with its text but parsing goes on: the fatal ASSERT
    // form returns without a value and cannot be used in a function that returns a table.
    EXPECT_EQ(fields.size(), table.header.size()) << line;
    // Both bounds are needed: a row longer than the header would otherwise write past the columns,
    // and a shorter one would read past its fields.
    for (std::size_t k = 0; k < fields.size() && k < table.columns.size(); ++k)
      table.columns[k].push_back(std::strtod(fields[k].c_str(), nullptr));
  }
  return table;
}

// Bit-for-bit equality, NaN equal to NaN.
void expect_same(const std::vector<double> &got,
                 std::span<const double> want, const std::string &what) {
  // The sizes must agree before the loop indexes `want` by the positions of `got`. A fatal failure
  // leaves only this helper, so the calling test goes on to its next comparison.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k)
    if (!(std::isnan(got[k]) && std::isnan(want[k]))) {
      // No tolerance: the command is expected to do the same arithmetic as the API, not merely to
      // come close. The comparison is ==, under which 0 and -0 are equal. It stops at the first
      // difference, so one wrong column does not print thousands of lines.
      ASSERT_EQ(got[k], want[k]) << what << " at " << k;
    }
}

// A small survey: 40 points with a smooth variable z, a second variable w
// and a text column; two rows lack z.
struct Survey {
  // The vectors hold just the 40 rows that have z, in file order, while csv holds all 42. From the
  // first gap on, an index here is therefore behind the row number in the file: the row named
  // "site 6" is points.x[5].
  tesk::Points points;
  std::vector<double> z, w;
  std::string csv;
};

// Builds the same survey in each run: the generator starts from a fixed state and uses only
// unsigned arithmetic, which wraps modulo 2^64 by definition. The text and the vectors are filled
// in one loop, so they cannot drift apart.
Survey make_survey() {
  Survey s;
  std::uint64_t state = 12345;
  auto uniform = [&] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The top 53 bits, as many as a double's significand holds, scaled by 2^-53: an exact value
    // from 0 up to but not including 1.
    return double(state >> 11) * 0x1p-53;
  };
  s.csv = "name,x,y,z,w\n";
  for (int k = 0; k < 42; ++k) {
    // Each row takes four draws in a fixed order: x, y, the noise in z, then the noise in w. The
    // rows that will lack z take theirs too, so the gaps do not change the rows after them.
    const double x = 100 * uniform(), y = 80 * uniform();
    const double z = 10 + 3 * std::sin(x / 15) + 2 * std::cos(y / 20) +
                     0.3 * (uniform() - 0.5);
    const double w = 0.5 * z + uniform();
    const bool missing = k == 5 || k == 17;
    // The quoted name contains a comma, so a reader that ignored quotes would shift the columns.
    // The two gaps are spelt differently, "NA" in row 5 and an empty field in row 17, and both
    // must count as missing.
    s.csv += "\"site " + std::to_string(k) + ", plot\"," + number(x) + "," +
             number(y) + "," + (missing ? (k == 5 ? "NA" : "") : number(z)) +
             "," + number(w) + "\n";
    // Skipping the row in all four vectors keeps them of one length and in step with the rows the
    // command has left after dropping those without z.
    if (missing) continue;
    s.points.x.push_back(x);
    s.points.y.push_back(y);
    s.z.push_back(z);
    s.w.push_back(w);
  }
  return s;
}

// Built once before main and const, so the tests share it without affecting one another; SetUp
// writes its text to a new file for each test.
const Survey survey = make_survey();
// Kept as text because the command takes it as an argument while the API side passes the same
// characters through parse_model, so both start from one set of parameters. Its nugget keeps it
// usable for data that lie close together.
const char *model_text = "0.05 Nug + 4 Sph(40)";

// Gives each test a temporary folder of its own with the survey in data.csv. The tests run the
// command on files there, compute the same thing through the API in this process and compare the
// two, so a change in the library moves both sides and what is tested is the command's handling of
// flags, files and messages.
class Command : public ::testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    std::string pattern =
        (fs::temp_directory_path() / "tesk-cli-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and
    // `pattern` holds the real folder name only after the call. A fatal failure in SetUp keeps the
    // test body from running without a folder.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    write_file(dir / "data.csv", survey.csv);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const std::string &name) const {
    return (dir / name).string();
  }

  // The child's output is captured in this same folder under fixed names, so runs within a test
  // must follow one another. finish_command deletes both capture files before it returns, which is
  // why outputs() does not see them.
  Result run(const std::vector<std::string> &args) {
    return tesk_test::run_command(args, dir);
  }

  // For runs that must succeed. The check is not fatal, so the result comes back even after a
  // failure; the command's own message is printed with it, which usually explains the comparisons
  // that fail next.
  Result run_ok(const std::vector<std::string> &args) {
    Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  // The files in the folder other than the data.
  std::vector<std::string> outputs() const {
    // Looks at the top level only and includes names that start with a dot, so a hidden temporary
    // file would be counted. The order is whatever the file system gives: callers should use the
    // count or test each name.
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
      if (entry.path().filename() != "data.csv" &&
          entry.path().filename() != "points.csv" &&
          entry.path().filename() != "pipe")
        names.push_back(entry.path().filename().string());
    return names;
  }
};

// The order matters: z is variable 0 and w is variable 1, the numbers the variogram specifications
// below refer to.
tesk::Sample survey_sample() {
  return tesk::make_sample(survey.points, {survey.z, survey.w});
}

TEST_F(Command, VariogramTableIsTheApisForEachEstimator) {
  const struct {
    std::vector<std::string> args;
    tesk::VariogramSpec spec;
    bool robust;
  } cases[] = {
      {{}, {0, 0, tesk::Estimator::semivariogram}, false},
      {{"--robust"}, {0, 0, tesk::Estimator::semivariogram}, true},
      {{"--type", "correlogram"}, {0, 0, tesk::Estimator::correlogram}, false},
      {{"--type", "cross", "--z2", "w"},
       {0, 1, tesk::Estimator::cross_semivariogram},
       false},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args{"variogram",    path("data.csv"),
                                  "--directions", "0,90",
                                  "--lags",       "6",
                                  "--lag-size",   "8"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run_ok(args);
    EXPECT_NE(r.err.find("2 rows without a value of z"), std::string::npos)
        << r.err;
    const Table got = parse_table(r.out);

    tesk::VariogramOptions options;
    // The command is given azimuths only, so the tolerance of 45 and the unlimited extent written
    // out here are what it must use by default.
    options.directions = {{0, 45, tesk::unlimited}, {90, 45, tesk::unlimited}};
    options.n_lags = 6;
    options.lag_size = 8;
    options.robust = c.robust;
    const auto want =
        tesk::experimental_variogram(survey_sample(), {c.spec}, options);
    std::vector<double> azimuth, lag, npairs, gamma;
    for (std::size_t d = 0; d < 2; ++d)
      for (std::size_t l = 1; l < want.classes(); ++l) {
        // Class 0 is left out by starting at 1, and the table counts from the class after it:
        // class 1 of the API is lag 0 in the output, class 2 is lag 1.
        const std::size_t k = want.index(d, 0, l);
        // The table has no row for a class without pairs. Written as a negation, the test would
        // drop a NaN count as well.
        if (!(want.npairs[k] > 0)) continue;
        azimuth.push_back(d == 0 ? 0 : 90);
        lag.push_back(double(l - 1));
        npairs.push_back(want.npairs[k]);
        gamma.push_back(want.gamma[k]);
      }
    // Two empty tables would compare as equal, so the test first makes sure that there is
    // something to compare. The same guard stands in other tests here.
    ASSERT_GT(npairs.size(), 8u);
    expect_same(got["azimuth"], azimuth, "azimuth");
    expect_same(got["lag"], lag, "lag");
    expect_same(got["npairs"], npairs, "npairs");
    expect_same(got["gamma"], gamma, "gamma");
  }
}

TEST_F(Command, CloudListsTheApisPairs) {
  const Result r = run_ok({"cloud", path("data.csv"), "--max-dist", "20"});
  const Table got = parse_table(r.out);
  tesk::CloudOptions options;
  options.max_dist = 20;
  const tesk::Cloud want =
      tesk::variogram_cloud({survey.points, survey.z}, options);
  ASSERT_GT(want.size(), 10u);
  std::vector<double> i, j;
  for (std::size_t k = 0; k < want.size(); ++k) {
    // The API counts points from 0, the table from 1. Both count the points that have z, not the
    // rows of the file: "site 6" is the seventh data row but point 6 in the table, because "site
    // 5" was dropped.
    i.push_back(want.i[k] + 1);
    j.push_back(want.j[k] + 1);
  }
  expect_same(got["i"], i, "i");
  expect_same(got["j"], j, "j");
  expect_same(got["dist"], want.dist, "dist");
  expect_same(got["gamma"], want.gamma, "gamma");
  // Without --max-dist: the variogram's default cutoff, as gstat's cloud.
  options.max_dist = tesk::default_cutoff(survey.points);
  const Table fallback = parse_table(run_ok({"cloud", path("data.csv")}).out);
  const tesk::Cloud within =
      tesk::variogram_cloud({survey.points, survey.z}, options);
  // Shows that the default cutoff really drops pairs for this survey. If it did not, the
  // comparison of distances could not tell a command that applies the cutoff from one that ignores
  // it.
  ASSERT_LT(within.size(), tesk::variogram_cloud({survey.points, survey.z}, {}).size());
  expect_same(fallback["dist"], within.dist, "dist");
}

// Runs fit and krige as a user would chain them in a shell: standard output must hold the model
// and nothing more, so that it can be passed on as --model, while the statistics go to standard
// error.
TEST_F(Command, FitPrintsTheApisModelWhichKrigeTakesBack) {
  const Result fit = run_ok({"fit", path("data.csv"), "--model",
                             "0.1 Nug + 3 Sph(30)", "--weights", "cressie"});
  tesk::VariogramOptions options;
  const auto variogram =
      tesk::experimental_variogram(tesk::make_sample(survey.points, survey.z),
                                   tesk::Estimator::semivariogram, options);
  tesk::FitOptions fit_options;
  fit_options.weights = tesk::FitWeights::cressie;
  const tesk::FittedModel fitted = tesk::fit_variogram(
      variogram, tesk::parse_model("0.1 Nug + 3 Sph(30)"), fit_options);
  EXPECT_EQ(fit.out,
            tesk::format_model(fitted.model) + "\n");  // and nothing else
  EXPECT_NE(fit.err.find("weighted SSE"), std::string::npos);

  // The printed text, as the shell hands it over, gives the API's kriging.
  std::string printed = fit.out;
  // Drops the final newline, as a shell does when it substitutes a command's output.
  printed.pop_back();
  const Result krige = run_ok({"krige", path("data.csv"), "--model", printed,
                               "--grid", "0:100:5,0:80:4"});
  const Table got = parse_table(krige.out);
  // The API's grid is given by its first cell centre, cell size and counts. For 0:100:5 the cells
  // are 100 / 5 = 20 wide, so the first centre is at 10; 0:80:4 gives 80 / 4 = 20 and 10 likewise.
  tesk::Grid grid{10, 10, 20, 20, 5, 4};
  tesk::KrigingOptions kriging_options;
  kriging_options.region = tesk::Box{0, 100, 0, 80};
  const tesk::Box data = tesk::bounding_box(survey.points);
  // The region is the smallest box around the data and the targets. The targets are cell centres,
  // so the grid adds 10 to 90 and 10 to 70, not its outer edges. It has to match what the command
  // passes for the results to be equal to the last bit.
  kriging_options.region =
      tesk::Box{std::min(data.xmin, 10.0), std::max(data.xmax, 90.0),
                std::min(data.ymin, 10.0), std::max(data.ymax, 70.0)};
  // Uses the model read from the printed text, not the fitted one in memory, so any rounding in
  // the text enters both sides alike.
  const tesk::KrigingFit kriging({survey.points, survey.z},
                                 tesk::parse_model(printed),
                                 tesk::Trend::degree(0), kriging_options);
  const tesk::Prediction want = kriging.predict(grid);
  const tesk::Points cells = grid.points();
  expect_same(got["x"], cells.x, "x");
  expect_same(got["y"], cells.y, "y");
  expect_same(got["pred"], want.pred, "pred");
  expect_same(got["se"], want.se, "se");
}

// Zeros are accepted only as starting values, to be replaced by ones taken from the variogram; for
// that the API has parse_start_model. As a model for kriging, a range of 0 is refused, as the test
// of bad inputs shows.
TEST_F(Command, FitTakesStartingValuesWrittenAsZeroFromTheData) {
  const Result fit = run_ok({"fit", path("data.csv"), "--model", "0 Nug + 0 Sph(0)"});
  const auto variogram = tesk::experimental_variogram(
      tesk::make_sample(survey.points, survey.z), tesk::Estimator::semivariogram,
      tesk::VariogramOptions{});
  const tesk::FittedModel fitted = tesk::fit_variogram(
      variogram, tesk::parse_start_model("0 Nug + 0 Sph(0)"));
  EXPECT_EQ(fit.out, tesk::format_model(fitted.model) + "\n");
}

// gstat's classes from the command's flags are the API's bounded classes,
// numbered as the API numbers them.
TEST_F(Command, VariogramWithGstatClassesIsTheApis) {
  // An empty optional or list stands for a flag that was not given, so each case also checks the
  // defaults of the others.
  struct Case {
    std::vector<std::string> flags;
    std::optional<double> cutoff, width;
    std::vector<double> boundaries;
  } cases[] = {
      {{"--classes", "gstat"}, {}, {}, {}},
      {{"--cutoff", "60", "--width", "7"}, 60.0, 7.0, {}},
      {{"--boundaries", "0,10,25,50"}, {}, {}, {0, 10, 25, 50}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args{"variogram", path("data.csv")};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Table got = parse_table(run_ok(args).out);
    tesk::VariogramOptions options;
    // Set for all the cases although only the first passes --classes gstat: giving --cutoff and
    // --width, or --boundaries, must select the bounded classes by itself.
    options.lag_classes = tesk::LagClasses::bounded;
    options.cutoff = c.cutoff;
    options.width = c.width;
    options.boundaries = c.boundaries;
    const auto want =
        tesk::experimental_variogram(tesk::make_sample(survey.points, survey.z),
                                     tesk::Estimator::semivariogram, options);
    std::vector<double> lag, npairs, gamma;
    for (const tesk::LagRow &r : want.rows()) {
      // These rows already carry the number to print, so nothing is subtracted here, unlike in the
      // test of the centred classes.
      lag.push_back(double(r.lag));
      npairs.push_back(r.npairs);
      gamma.push_back(r.gamma);
    }
    ASSERT_GT(npairs.size(), 2u);
    expect_same(got["lag"], lag, "lag");
    expect_same(got["npairs"], npairs, "npairs");
    expect_same(got["gamma"], gamma, "gamma");
  }
}

// A fit along an azimuth sees the model's anisotropy there, as the API's
// fit does; a fit the data do not support is printed with its warnings,
// and standard error ends with a newline.
TEST_F(Command, FitAlongAnAzimuthAndItsWarningsAreTheApis) {
  // The azimuth fitted, 135, is at right angles to the 45 of the model's anis, so the ratio of 0.5
  // matters to the fit; a command that ignored the direction would print other parameters.
  const std::string start = "0 Nug + 0 Sph(0, anis = (45, 0.5))";
  const Result fit = run_ok({"fit", path("data.csv"), "--model", start,
                             "--directions", "135", "--angle-tol", "30"});
  tesk::VariogramOptions options;
  options.directions = {{135, 30, tesk::unlimited}};
  const auto variogram =
      tesk::experimental_variogram(tesk::make_sample(survey.points, survey.z),
                                   tesk::Estimator::semivariogram, options);
  const tesk::FittedModel fitted =
      tesk::fit_variogram(variogram, tesk::parse_start_model(start));
  EXPECT_EQ(fit.out, tesk::format_model(fitted.model) + "\n");
  // Fatal because back() on an empty string is undefined.
  ASSERT_FALSE(fit.err.empty());
  EXPECT_EQ(fit.err.back(), '\n');
  std::size_t warnings = 0;
  for (std::size_t at = fit.err.find("tesk: warning: ");
       at != std::string::npos; at = fit.err.find("tesk: warning: ", at + 1))
    ++warnings;
  // The count and the texts are checked separately: the count catches a warning printed twice or
  // one the API did not give, the loop below catches a wrong message.
  EXPECT_EQ(warnings, fitted.diagnostics.size());
  for (const tesk::FitDiagnostic &d : fitted.diagnostics)
    EXPECT_NE(fit.err.find(d.message), std::string::npos) << fit.err;
}

// The starting model has no anis term, so the one printed must come from the estimate over the two
// directions. The ratio is reported on standard error, which leaves standard output as a bare
// model.
TEST_F(Command, FitAnisotropyIsTheApisEstimate) {
  const Result fit =
      run_ok({"fit", path("data.csv"), "--model", "0 Nug + 0 Exp(0)",
              "--anisotropy", "--directions", "0,90", "--angle-tol", "30"});
  tesk::VariogramOptions options;
  options.directions = {{0, 30, tesk::unlimited}, {90, 30, tesk::unlimited}};
  const auto variogram =
      tesk::experimental_variogram(tesk::make_sample(survey.points, survey.z),
                                   tesk::Estimator::semivariogram, options);
  const tesk::AnisotropyEstimate want = tesk::estimate_anisotropy(
      variogram, tesk::parse_start_model("0 Nug + 0 Exp(0)"));
  EXPECT_EQ(fit.out, tesk::format_model(want.model) + "\n");
  EXPECT_NE(fit.err.find("range ratio"), std::string::npos) << fit.err;
}

// Checks both kriging engines at scattered points: all the data with a linear trend, then a
// neighbourhood with a constant mean. The text column in points.csv must not disturb the reading
// of x and y.
TEST_F(Command, KrigeAtPointsWithTrendAndNeighbourhoodIsTheApis) {
  write_file(dir / "points.csv",
             "x,y,label\n5,5,a\n50,40,b\n95,75,c\n30,60,d\n");
  const tesk::Points at{{5, 50, 95, 30}, {5, 40, 75, 60}};
  const tesk::Box data = tesk::bounding_box(survey.points);
  tesk::KrigingOptions options;
  // The same rule for the region as on a grid: the data's box widened to the targets, here 5 to 95
  // and 5 to 75.
  options.region =
      tesk::Box{std::min(data.xmin, 5.0), std::max(data.xmax, 95.0),
                std::min(data.ymin, 5.0), std::max(data.ymax, 75.0)};
  const tesk::Model model = tesk::parse_model(model_text);

  Result r = run_ok({"krige", path("data.csv"), "--model", model_text,
                     "--trend", "1", "--at", path("points.csv")});
  Table got = parse_table(r.out);
  const tesk::Prediction global =
      tesk::KrigingFit({survey.points, survey.z}, model, tesk::Trend::degree(1),
                       options)
          .predict(at);
  expect_same(got["pred"], global.pred, "global pred");
  expect_same(got["se"], global.se, "global se");

  // No --trend this time, so the API side uses degree 0. Either limit, --nmax or --maxdist, is
  // enough to select the local engine on the API side, and the region stays the one of the whole
  // data set.
  r = run_ok({"krige", path("data.csv"), "--model", model_text, "--nmax", "8",
              "--maxdist", "30", "--at", path("points.csv")});
  got = parse_table(r.out);
  tesk::Neighbourhood neighbourhood;
  neighbourhood.nmax = 8;
  neighbourhood.maxdist = 30;
  const tesk::Prediction local =
      tesk::LocalKriging({survey.points, survey.z}, model, tesk::Trend::degree(0),
                         neighbourhood, options)
          .predict(at);
  expect_same(got["pred"], local.pred, "local pred");
  expect_same(got["se"], local.se, "local se");
}

// Runs leave-one-out first and then folds, whose assignment depends on the seed, so the same seed
// has to reach the API. The table goes to standard output and the summary to standard error.
TEST_F(Command, CrossValidationIsTheApisWithItsSummary) {
  const tesk::Model model = tesk::parse_model(model_text);
  for (const bool folds : {false, true}) {
    std::vector<std::string> args{"cv", path("data.csv"), "--model",
                                  model_text};
    tesk::CrossValidationOptions options;
    if (folds) {
      args.insert(args.end(), {"--folds", "5", "--seed", "3"});
      options.folds = 5;
      options.seed = 3;
    }
    const Result r = run_ok(args);
    const Table got = parse_table(r.out);
    const tesk::CrossValidation want = tesk::cross_validate(
        {survey.points, survey.z}, model, tesk::Trend::degree(0), options);
    expect_same(got["observed"], want.observed, "observed");
    expect_same(got["pred"], want.pred, "pred");
    expect_same(got["error"], want.error, "error");
    expect_same(got["se"], want.se, "se");
    expect_same(got["zscore"], want.zscore, "zscore");
    char rmse[64];
    // Builds the summary line exactly as it should be printed, spacing and newline included, so
    // the search fails if the label, the number of digits or the value changes. At six significant
    // digits the number takes at most 13 characters, far within the buffer.
    std::snprintf(rmse, sizeof rmse, "RMSE                %.6g\n", want.rmse);
    EXPECT_NE(r.err.find(rmse), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(folds ? "5-fold" : "leave-one-out"),
              std::string::npos);
  }
}

TEST_F(Command, SimulationIsTheApisFromItsSeed) {
  const tesk::Model model = tesk::parse_model(model_text);
  Result r = run_ok({"simulate", "--grid", "0:100:6,0:80:5", "--model",
                     model_text, "--seed", "7", "--nsim", "3"});
  Table got = parse_table(r.out);
  tesk::SimulationOptions options;
  options.seed = 7;
  options.realisations = 3;
  // Six cells over 100 and five over 80: the sizes are 100 / 6 and 16, the first centres half of
  // that, 100 / 12 and 8. The simulated values are compared exactly, so the grid must describe the
  // same cells.
  const tesk::Grid grid{100.0 / 12, 8, 100.0 / 6, 16, 6, 5};
  auto want = tesk::simulate(grid, model, options);
  // Realisations count from 0 in the API and from 1 in the column names: realisation 0 is sim1.
  for (int k = 0; k < 3; ++k)
    expect_same(got["sim" + std::to_string(k + 1)], want.realisation(k),
                "sim " + std::to_string(k + 1));

  write_file(dir / "points.csv", "x,y\n5,5\n50,40\n95,75\n");
  r = run_ok({"simulate", "--at", path("points.csv"), "--condition",
              path("data.csv"), "--model", model_text, "--seed", "7", "--nsim",
              "2"});
  got = parse_table(r.out);
  // The seed of 7 set above stays in force; only the number of realisations changes for the
  // conditional run.
  options.realisations = 2;
  want = tesk::simulate_conditional(
      {survey.points, survey.z}, model, tesk::Trend::degree(0),
      tesk::Points{{5, 50, 95}, {5, 40, 75}}, options);
  expect_same(got["sim1"], want.realisation(0), "conditional sim1");
  expect_same(got["sim2"], want.realisation(1), "conditional sim2");
}

TEST_F(Command, OutputsAreTheSameOnOneThreadAndOnFour) {
  const std::vector<std::vector<std::string>> runs = {
      {"variogram", path("data.csv"), "--directions", "0,45,90,135"},
      {"krige", path("data.csv"), "--model", model_text, "--grid",
       "0:100:40,0:80:30"},
      {"krige", path("data.csv"), "--model", model_text, "--nmax", "6",
       "--grid", "0:100:40,0:80:30"},
      {"cv", path("data.csv"), "--model", model_text, "--folds", "4"},
      {"simulate", "--grid", "0:100:12,0:80:10", "--model", model_text,
       "--seed", "2", "--nsim", "4"},
  };
  for (auto args : runs) {
    SCOPED_TRACE(args[0]);
    // The count must be the last argument: the second run changes nothing but args.back(). The
    // loop works on a copy, so the list of runs itself stays const.
    args.insert(args.end(), {"--threads", "1"});
    const Result one = run_ok(args);
    args.back() = "4";
    const Result four = run_ok(args);
    // Two runs that printed nothing would also be equal, so one of them must have output. The
    // texts are then compared whole, which covers the digits and the order of the rows.
    EXPECT_FALSE(one.out.empty());
    EXPECT_EQ(one.out, four.out);
  }
}

// A GeoTIFF, and a VRT with its one GeoTIFF part beside it, that GDAL
// reads alike.
TEST_F(Command, GridGoesToAGeoTiffOrAVrtWithItsGeotransformAndCrs) {
  // The table of the same grid serves as the reference for both raster files, which ties the two
  // output formats to each other.
  const Result csv = run_ok({"krige", path("data.csv"), "--model", model_text,
                             "--grid", "0:100:5,0:80:4"});
  const Table table = parse_table(csv.out);
  for (const std::string name : {"map.tif", "map.vrt"}) {
    SCOPED_TRACE(name);
    const Result r =
        run_ok({"krige", path("data.csv"), "--model", model_text, "--grid",
                "0:100:5,0:80:4", "-o", path(name), "--crs", "EPSG:28992"});
    EXPECT_TRUE(r.out.empty());
    GDALAllRegister();
    GDALDataset *tif = static_cast<GDALDataset *>(
        GDALOpen(path(name).c_str(), GA_ReadOnly));
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(tif->GetRasterXSize(), 5);
    EXPECT_EQ(tif->GetRasterYSize(), 4);
    ASSERT_EQ(tif->GetRasterCount(), 2);
    double transform[6];
    ASSERT_EQ(tif->GetGeoTransform(transform), CE_None);
    // The geotransform describes the outer edges, not the centres: the left edge is 0 and the top
    // edge 80, with cells 20 wide. The last value is negative because raster rows go down while y
    // goes up.
    EXPECT_EQ(transform[0], 0);
    EXPECT_EQ(transform[1], 20);
    EXPECT_EQ(transform[3], 80);
    EXPECT_EQ(transform[5], -20);
    ASSERT_NE(tif->GetSpatialRef(), nullptr);
    EXPECT_STREQ(tif->GetSpatialRef()->GetAuthorityCode(nullptr), "28992");
    for (int band = 1; band <= 2; ++band) {
      EXPECT_STREQ(tif->GetRasterBand(band)->GetDescription(),
                   band == 1 ? "pred" : "se");
      std::vector<double> raster(20);
      ASSERT_EQ(tif->GetRasterBand(band)->RasterIO(
                    GF_Read, 0, 0, 5, 4, raster.data(), 5, 4, GDT_Float64, 0, 0),
                CE_None);
      // Columns of the table run from the bottom row up. With 5 columns and 4 rows, raster row 0,
      // column 2 must equal entry (3 - 0) * 5 + 2 = 17 of the table.
      const std::vector<double> &column = table[band == 1 ? "pred" : "se"];
      for (int row = 0; row < 4;
           ++row)  // the raster's top row is the grid's last
        for (int col = 0; col < 5; ++col)
          EXPECT_EQ(raster[row * 5 + col], column[(3 - row) * 5 + col]);
    }
    GDALClose(tif);
  }
  EXPECT_TRUE(fs::exists(path("map.part-1.tif")));
}

// Grids are kriged and written by blocks of rows (CSV from the bottom,
// GeoTIFF from the top) or parts of a row when rows are long, each written
// while the next is computed: the values are those of one prediction over
// the whole grid, in the same places. On 4 threads blocks hold 2^16 cells,
// so each grid here is several blocks.
TEST_F(Command, GridsStreamedByBlocksAreTheWholeGridsPrediction) {
  const tesk::Model model = tesk::parse_model(model_text);
  // The cell counts are chosen around 2^16 = 65,536: 260 x 260 is 67,600 cells, and one row of
  // 66,000 cannot fit in a block even alone, so it is split within the row. The third case repeats
  // the first through the local engine. Each `want` gives half a cell as its first centre, such as
  // 100 / 520 for cells of 100 / 260.
  const struct {
    std::string grid;
    tesk::Grid want;
    std::vector<std::string> local;
  } cases[] = {
      {"0:100:260,0:80:260", {100.0 / 520, 80.0 / 520, 100.0 / 260, 80.0 / 260, 260, 260}, {}},
      {"0:100:66000,0:80:1", {100.0 / 132000, 40, 100.0 / 66000, 80, 66000, 1}, {}},
      {"0:100:260,0:80:260", {100.0 / 520, 80.0 / 520, 100.0 / 260, 80.0 / 260, 260, 260},
       {"--nmax", "10"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.grid + (c.local.empty() ? "" : " local"));
    std::vector<std::string> args{"krige", path("data.csv"), "--model",
                                  model_text, "--grid", c.grid, "--threads", "4"};
    args.insert(args.end(), c.local.begin(), c.local.end());
    const Table csv = parse_table(run_ok(args).out);
    // The same arguments run again with only the output changed, so a difference between the table
    // and the raster can come only from how the blocks are written.
    args.insert(args.end(), {"-o", path("map.tif")});
    run_ok(args);

    const tesk::Box data = tesk::bounding_box(survey.points);
    const tesk::Points cells = c.want.points();
    const tesk::Box grid_box = tesk::bounding_box(cells);
    tesk::KrigingOptions options;
    // Takes the box of the whole grid's centres. A region taken block by block would differ from
    // one block to the next, and the values would no longer be those of a single prediction.
    options.region = tesk::Box{std::min(data.xmin, grid_box.xmin),
                               std::max(data.xmax, grid_box.xmax),
                               std::min(data.ymin, grid_box.ymin),
                               std::max(data.ymax, grid_box.ymax)};
    std::vector<double> pred, se;
    if (c.local.empty()) {
      const tesk::Prediction p =
          tesk::KrigingFit({survey.points, survey.z}, model,
                           tesk::Trend::degree(0), options)
              .predict(c.want);
      pred = p.pred;
      se = p.se;
    } else {
      tesk::Neighbourhood neighbourhood;
      neighbourhood.nmax = 10;
      const tesk::Prediction p =
          tesk::LocalKriging({survey.points, survey.z}, model,
                             tesk::Trend::degree(0), neighbourhood, options)
              .predict(c.want);
      pred = p.pred;
      se = p.se;
    }
    expect_same(csv["x"], cells.x, "x");
    expect_same(csv["y"], cells.y, "y");
    expect_same(csv["pred"], pred, "pred");
    expect_same(csv["se"], se, "se");

    GDALAllRegister();
    GDALDataset *tif = static_cast<GDALDataset *>(
        GDALOpen(path("map.tif").c_str(), GA_ReadOnly));
    ASSERT_NE(tif, nullptr);
    const int nx = int(c.want.nx), ny = int(c.want.ny);
    std::vector<double> raster(c.want.nx * c.want.ny);
    for (int band = 1; band <= 2; ++band) {
      ASSERT_EQ(tif->GetRasterBand(band)->RasterIO(GF_Read, 0, 0, nx, ny,
                                                   raster.data(), nx, ny,
                                                   GDT_Float64, 0, 0),
                CE_None);
      const std::vector<double> &want = band == 1 ? pred : se;
      // Turns the raster upside down so that it can be compared with the prediction entry by
      // entry: row 0 goes to row ny - 1. With a single row this changes nothing.
      std::vector<double> flipped(raster.size());  // rows upwards again
      for (int row = 0; row < ny; ++row)
        std::copy_n(raster.begin() + std::ptrdiff_t(row) * nx, nx,
                    flipped.begin() + std::ptrdiff_t(ny - 1 - row) * nx);
      expect_same(flipped, want, band == 1 ? "tif pred" : "tif se");
    }
    GDALClose(tif);
    // The cases share one file name. Removing it makes sure that the next case opens a raster it
    // wrote itself.
    fs::remove(path("map.tif"));
  }
}

// A GeoTIFF's strips do not follow the blocks it was computed in: one
// thread computes this grid in two blocks, eight in one, and the files are
// the same bytes.
TEST_F(Command, GeoTiffBytesDoNotDependOnTheBlocks) {
  std::string files[2];
  for (const char *threads : {"1", "8"}) {
    const std::string name = path(std::string("map-") + threads + ".tif");
    // The grid has 300 x 260 = 78,000 cells, more than one block of 65,536, which is what makes
    // the number of blocks depend on the threads.
    run_ok({"krige", path("data.csv"), "--model", model_text, "--nmax", "10",
            "--grid", "0:100:300,0:80:260", "--threads", threads, "-o", name});
    // The comparison serves as the index: false, for "1", fills files[0] and true, for "8", fills
    // files[1].
    files[threads[0] == '8'] = read_file(name);
  }
  EXPECT_FALSE(files[0].empty());
  // Compares inside EXPECT_TRUE so that a failure does not print two whole binary files.
  EXPECT_TRUE(files[0] == files[1]);
}

// Each run must have its plot's path as the last argument, because the loop reads the file named
// by args.back(), and each needs a name of its own, because the files are counted at the end. The
// large map has 1100 x 1000 = 1,100,000 cells against 2^20 = 1,048,576, and its table goes to
// /dev/null.
TEST_F(Command, PlotsAreWritten) {
  const std::vector<std::vector<std::string>> runs = {
      {"variogram", path("data.csv"), "--directions", "0,90", "--model",
       model_text, "--plot", path("v.png")},
      {"cloud", path("data.csv"), "--max-dist", "30", "--plot", path("c.svg")},
      {"fit", path("data.csv"), "--model", model_text, "--plot", path("f.svg")},
      {"krige", path("data.csv"), "--model", model_text, "--cell", "10",
       "--plot", path("k.png")},
      // Above 2^20 cells the map shows a thinned copy of the grid.
      {"krige", path("data.csv"), "--model", model_text, "--grid",
       "0:100:1100,0:80:1000", "-o", "/dev/null", "--plot", path("big.png")},
      {"cv", path("data.csv"), "--model", model_text, "--plot", path("cv.png")},
      {"simulate", "--grid", "0:100:10,0:80:8", "--model", model_text, "--seed",
       "1", "--plot", path("s.png")},
  };
  for (const auto &args : runs) {
    SCOPED_TRACE(args[0]);
    run_ok(args);
    const std::string plot = read_file(args.back());
    // Fatal, so that a missing or nearly empty plot is reported as such before its first bytes are
    // looked at; read_file gives an empty string for a file that does not exist.
    ASSERT_GT(plot.size(), 1000u);
    if (args.back().ends_with(".png"))
      EXPECT_EQ(plot.substr(0, 8), "\x89PNG\r\n\x1a\n");
    else
      EXPECT_NE(plot.find("<svg"), std::string::npos);
  }
  // Nothing but the plots: no temporary file stays.
  EXPECT_EQ(outputs().size(), runs.size());
}

// Each map and each colour bar is one image of the SVG: two realisations
// on one scale have a single bar, a prediction and its standard error
// one each.
TEST_F(Command, SimulationMapsShareOneColourBar) {
  // Counts the image elements in the SVG text. Each search starts one character after the last
  // match, so no element is counted twice.
  const auto images = [&](const std::string &file) {
    const std::string svg = read_file(path(file));
    std::size_t count = 0;
    for (auto at = svg.find("<image"); at != std::string::npos;
         at = svg.find("<image", at + 1))
      ++count;
    return count;
  };
  run_ok({"simulate", "--grid", "0:100:10,0:80:8", "--model", model_text,
          "--seed", "1", "--nsim", "3", "-o", path("s.csv"), "--plot",
          path("s.svg")});
  // Two maps and their one colour bar, although three realisations are simulated: the plot shows
  // only two of them, while all go into the table.
  EXPECT_EQ(images("s.svg"), 3u);
  run_ok({"krige", path("data.csv"), "--model", model_text, "--cell", "10",
          "-o", path("k.csv"), "--plot", path("k.svg")});
  // Two maps, pred and se, with a bar each, since they are on different scales.
  EXPECT_EQ(images("k.svg"), 4u);
}

// Without PLplot's cairo driver the plot is refused with a message before
// any work, instead of PLplot asking on standard input for another device.
TEST_F(Command, PlotWithoutTheCairoDriverIsRefused) {
  // A driver folder that describes only PLplot's null device, so that the library finds neither of
  // the cairo devices whatever is installed on the machine.
  const fs::path drivers = dir / "drivers";
  fs::create_directory(drivers);
  write_file(drivers / "null.driver_info", "null:Null device:-1:null:42:null\n");
  tesk_test::RunSetup setup;
  // start_command puts these entries ahead of the inherited environment, so this folder is the
  // first match even where the variable is already set.
  setup.environment = {"PLPLOT_DRV_DIR=" + drivers.string()};
  for (const std::string plot : {"v.png", "v.svg"}) {
    const Result r = tesk_test::run_command(
        {"variogram", path("data.csv"), "-o", path("v.csv"), "--plot",
         path(plot)},
        dir, setup);
    EXPECT_NE(r.status, 0);
    const std::string device = plot.ends_with(".png") ? "pngcairo" : "svgcairo";
    EXPECT_NE(r.err.find("cannot draw " + path(plot) + ": PLplot has no \"" +
                         device + "\" device"),
              std::string::npos)
        << r.err;
    // "Enter device" belongs to PLplot's own prompt. Standard input is /dev/null in these runs, so
    // a prompt would meet the end of the file rather than wait for ever, and its text on standard
    // error would show that it was reached.
    EXPECT_EQ(r.err.find("Enter device"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("v.csv")));
  }
}

TEST_F(Command, BadInputsGetOneMessageAndTheirExitStatus) {
  write_file(dir / "empty.csv", "");
  write_file(dir / "text.csv", "x,y,z\n0,0,1\n1,0,2\n0,1,abc\n");
  write_file(dir / "one.csv", "x,y,z\n0,0,1\n");
  write_file(dir / "two.csv", "x,y,z\n0,0,1\n5,5,2\n");
  write_file(dir / "inf.csv", "x,y,z\n0,0,1\n1,inf,2\n0,1,3\n");
  write_file(dir / "same.csv", "x,y,z\n0,0,1\n1,0,2\n1,0,3\n0,1,2\n");
  const std::string data = path("data.csv"), out = path("out.csv");
  // The status tells the kinds of failure apart: 1 for such things as a file that cannot be read
  // or data that cannot be used, 2 for a command line that is refused. Boundaries out of order
  // give 1, since the variogram itself rejects them, as its message says. A message need only be
  // part of standard error, so a case can give the telling piece.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"variogram", path("none.csv")}, 1, "none.csv: cannot open the file"},
      {{"variogram", path("empty.csv")}, 1, "empty.csv: the file is empty"},
      {{"variogram", data, "--z", "zinc"},
       1,
       "no column \"zinc\" (choose one with --z"},
      {{"variogram", path("text.csv")},
       1,
       "text.csv, line 4, column 3: \"abc\" in column \"z\" is not a number"},
      {{"variogram", path("one.csv")}, 1, "2 or more points are needed, got 1"},
      {{"krige", path("two.csv"), "--model", model_text, "--trend", "2",
        "--cell", "1"},
       1,
       "two.csv: trend: 6 terms for 2 data points"},
      {{"variogram", path("inf.csv")},
       1,
       "inf.csv, line 3, column 2: the coordinate y is not finite (Inf)"},
      {{"krige", path("same.csv"), "--model", "1 Sph(3)", "--cell", "1"},
       1,
       "same.csv: data points 2 and 3 coincide: add a nugget or remove one"},
      {{"variogram", data, "--type", "semivariance"},
       2,
       "--type: unknown estimator 'semivariance'"},
      {{"fit", data, "--model", "1 Sph(1)", "--anisotropy"},
       2,
       "--anisotropy needs two --directions"},
      {{"variogram", data, "--width", "5", "--lag-size", "2"},
       2,
       "--lag-size, --lags and --lag-tol are for --classes centred"},
      {{"variogram", data, "--boundaries", "0,5", "--width", "2"},
       2,
       "give --boundaries or --cutoff and --width, not both"},
      {{"variogram", data, "--boundaries", "0,5,3"},
       1,
       "variogram: boundaries must increase"},
      {{"fit", data, "--model", "1 Sph(1)", "--weights", "some"},
       2,
       "--weights: unknown fit weights"},
      {{"krige", data, "--model", "1 Sph(3)", "--trend", "3", "--cell", "1"},
       2,
       "--trend"},
      {{"krige", data, "--model", "0.1 Nug + 1 Sph 30", "--cell", "10"},
       2,
       "--model: model text, position 16: expected '(' after Sph\n  0.1 Nug + "
       "1 Sph 30\n                  ^"},
      {{"krige", data, "--model", "1 Sph(0)", "--cell", "10"},
       2,
       "range must be > 0, got 0"},
      {{"cv", data, "--model", "-1 Exp(10)"},
       2,
       "partial sill must be >= 0, got -1"},
      {{"variogram", data, "--lag-size", "0"},
       2,
       "--lag-size: must be > 0, got 0"},
      {{"variogram", data, "--lag-size", "-2"},
       2,
       "--lag-size: must be > 0, got -2"},
      {{"krige", data, "--model", model_text, "--grid", "0:10:0,0:1:1"},
       2,
       "NX \"0\" is not a whole number >= 1"},
      {{"krige", data, "--model", model_text},
       2,
       "give --at POINTS.csv or --grid"},
      {{"krige", data, "--model", model_text, "--at", data, "--cell", "5", "-o",
        out},
       2,
       "either --at or --grid/--cell"},
      {{"krige", data, "--model", model_text, "--cell", "5", "--crs",
        "EPSG:28992", "-o", out},
       2,
       "--crs sets the coordinate system of a GeoTIFF"},
      {{"krige", data, "--model", model_text, "--cell", "5", "--plot",
        path("map.pdf"), "-o", out},
       2,
       "must end in .png or .svg"},
      {{"krige", data, "--model", model_text, "--at", data, "-o",
        path("out.tif")},
       2,
       "a GeoTIFF needs a grid"},
      {{"krige", data, "--model", model_text, "--at", data, "--plot",
        path("map.png"), "-o", out},
       2,
       "--plot draws maps of a grid"},
      {{"krige", data, "--model", "1 Sph(10, anis = (30, 0.5)) + 1 Exp(5)",
        "--cell", "10"},
       2,
       "--model"},
      {{"krige", data, "--model", model_text, "--cell", "5", "-o",
        path("no/such/folder/out.csv")},
       1,
       "cannot write"},
      {{"simulate", "--cell", "5", "--model", model_text},
       2,
       "--seed is required"},
      {{"cv", data, "--model", model_text, "--folds", "100", "-o", out},
       2,
       "--folds 100 is more than the 40 data"},
      {{"nonsense"}, 2, "unknown subcommand \"nonsense\""},
      {{"variogram", data, "--bogus"}, 2, "--bogus"},
  };
  for (const auto &c : cases) {
    std::string line;
    for (const auto &a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    // A good file at the target stays as it was.
    write_file(out, "good\n");
    std::vector<std::string> args = c.args;
    // Adds the output file only where the case does not name one. For fit and the unknown
    // subcommand the flag is left out, so that the message expected is the one that appears.
    if (std::find(args.begin(), args.end(), "-o") == args.end() &&
        args[0] != "fit" && args[0] != "nonsense")
      args.insert(args.end(), {"-o", out});
    const Result r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // rfind from position 0 can match only at the very start, so this asks whether the text begins
    // with the program's name.
    EXPECT_EQ(r.err.rfind("tesk: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    // Holds for the cases that write elsewhere too: a failed run must neither empty nor replace
    // the file that was there.
    EXPECT_EQ(read_file(out), "good\n");
    // Removed before the folder is listed, because outputs() would otherwise report it. The six
    // inputs written at the top are still there and are passed over by name in the loop.
    fs::remove(out);
    for (const std::string &name : outputs())
      if (name != "empty.csv" && name != "text.csv" && name != "one.csv" &&
          name != "two.csv" && name != "inf.csv" && name != "same.csv")
        ADD_FAILURE() << "left behind: " << name;
  }
}

// Twenty data under a Matern model with nu = 3 and no nugget: the variance
// comes out clearly negative at a cell beyond the grid's first block of
// 65,536 locations (the rows below y = 0 are far from the data).
TEST_F(Command, ANegativeVarianceNamesTheGridsCellWithTheNuggetHint) {
  write_file(dir / "smooth.csv",
             "x,y,z\n6.2510,2.1531,0.0161\n"
             "8.9721,1.6021,-0.9745\n"
             "7.7569,6.1254,-0.6719\n"
             "2.2521,0.4394,0.9027\n"
             "3.0017,0.3568,0.9976\n"
             "8.7355,5.1489,-0.9412\n"
             "0.0527,4.6621,0.0263\n"
             "8.2123,9.1717,-0.8218\n"
             "7.9707,6.2923,-0.7471\n"
             "4.6793,5.1412,0.7187\n"
             "3.0303,4.9687,0.9985\n"
             "2.7843,2.4751,0.9841\n"
             "2.5487,0.1179,0.9564\n"
             "4.4508,1.9240,0.7933\n"
             "5.0455,6.9203,0.5801\n"
             "5.5350,2.0061,0.3654\n"
             "9.9550,3.6954,-0.9651\n"
             "7.9266,0.0373,-0.7323\n"
             "6.2218,8.3005,0.0307\n"
             "9.8896,1.5446,-0.9731\n");
  // The grid has 300 x 300 = 90,000 cells, so it takes more than one block, and it starts at y =
  // -30, which places the first rows far from the data. The run is expected to fail, hence run and
  // not run_ok.
  const Result r = run({"krige", path("smooth.csv"), "--model",
                        "1 Mat(5, nu = 3)", "--grid", "0:10:300,-30:10:300",
                        "-o", path("out.csv")});
  EXPECT_EQ(r.status, 1) << r.err;
  unsigned long cell = 0;
  double x = 0, y = 0;
  // Reads the three numbers back out of the message; a result of 3 means that the wording up to
  // the last of them matched as well. Fatal, since the checks below use the numbers.
  ASSERT_EQ(std::sscanf(r.err.c_str(),
                        "tesk: kriging: the variance at new location %lu (%lf, "
                        "%lf) is negative",
                        &cell, &x, &y),
            3)
      << r.err;
  // Cells are numbered from 1, x fastest: the cell with these centres.
  ASSERT_GT(cell, 65536u) << r.err;
  // Integer division and remainder give the row and column, and adding 0.5 goes to the centre.
  // Cell 65,537 would be column 136 and row 218, so x = 136.5 * 10 / 300 = 4.55 and y = -30 +
  // 218.5 * 40 / 300, about -0.867. The tolerance allows for the numbers having passed through
  // text.
  EXPECT_NEAR(x, ((cell - 1) % 300 + 0.5) * 10.0 / 300, 1e-9) << r.err;
  EXPECT_NEAR(y, -30 + ((cell - 1) / 300 + 0.5) * 40.0 / 300, 1e-9) << r.err;
  EXPECT_NE(r.err.find("a Mat with nu = 3 structure without a nugget is so "
                       "smooth"),
            std::string::npos)
      << r.err;
  // The failure comes after the first block of the grid, so output may already have been under
  // way; none of it may be left under the requested name.
  EXPECT_FALSE(fs::exists(dir / "out.csv"));
}

TEST_F(Command, OutputThroughALinkReplacesItsFileAndAPipeIsWrittenDirectly) {
  write_file(dir / "real.csv", "old\n");
  // The link must survive as a link while the file behind it gets the new table. Renaming a
  // finished file onto the link itself would replace the link and leave real.csv with its old
  // text.
  fs::create_symlink(dir / "real.csv", dir / "link.csv");
  run_ok({"variogram", path("data.csv"), "-o", path("link.csv")});
  EXPECT_TRUE(fs::is_symlink(dir / "link.csv"));
  EXPECT_EQ(read_file(dir / "real.csv").rfind("azimuth,lag,", 0), 0u);

  // A pipe cannot be renamed onto: the table goes into it.
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
  std::string received;
  // Opening a pipe for writing waits until someone opens it for reading, so the reader has to be
  // running before the command starts. read_file then returns only when the command closes its
  // end.
  std::thread reader([&] { received = read_file(dir / "pipe"); });
  const Result r = run({"variogram", path("data.csv"), "-o", path("pipe")});
  // Joined before `received` is looked at, since the thread writes to it until then.
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
  EXPECT_EQ(received.rfind("azimuth,lag,", 0), 0u);
}

TEST_F(Command, HelpAndVersion) {
  Result r = run_ok({"--version"});
  // TESK_VERSION is a macro set when the test is built, so the text follows the version without an
  // edit here.
  EXPECT_EQ(r.out, std::string("tesk ") + TESK_VERSION + "\n");
  r = run_ok({"--help"});
  for (const char *sub :
       {"variogram", "cloud", "fit", "krige", "cv", "simulate", "demo"})
    EXPECT_NE(r.out.find(sub), std::string::npos) << sub;
  r = run_ok({"krige", "--help"});
  EXPECT_NE(r.out.find("XMIN:XMAX:NX,YMIN:YMAX:NY"), std::string::npos);
}

// Runs the built-in example as a whole and checks its statistics loosely: about 95 percent of true
// values should lie within two standard errors if the model suits the data, and the limits of 92
// and 98 leave room for chance.
TEST_F(Command, DemoRecoversItsModelAndCoversNearNinetyFivePercent) {
  const Result r = run_ok({"demo", "--out", path("demo")});
  const auto at = r.out.find("true values within two standard errors");
  ASSERT_NE(at, std::string::npos) << r.out;
  // The phrase searched for has 38 characters, so 39 also skips the one after it; strtod then
  // passes over blanks to the number. If no number stands there the result is 0, which fails the
  // lower limit.
  const double coverage = std::strtod(r.out.c_str() + at + 39, nullptr);
  EXPECT_GT(coverage, 92.0);
  EXPECT_LT(coverage, 98.0);
  for (const char *name :
       {"samples.csv", "kriged.csv", "kriged.tif", "truth.png", "variogram.png",
        "kriged.png", "cv.png"})
    EXPECT_GT(fs::file_size(dir / "demo" / name), 100u) << name;
}

// The kriging variants: the command's tables are the API's with the same
// options; a --drift-raster is sampled at the cell centres (here the
// command's own GeoTIFF of a first map, whose cells are the grid's).
TEST_F(Command, KrigingVariantsAreTheApis) {
  // The column w gives the covariate at the targets, which a drift needs there as well as at the
  // data. `w_at` repeats the same values for the API.
  write_file(dir / "points.csv", "x,y,w\n5,5,6\n50,40,5.5\n95,75,7\n");
  const tesk::Points at{{5, 50, 95}, {5, 40, 75}};
  const std::vector<double> w_at{6, 5.5, 7};
  const tesk::Box data = tesk::bounding_box(survey.points);
  const tesk::Model model = tesk::parse_model(model_text);
  // The command's region: data and targets, and the blocks' half sizes.
  auto options_for = [&](tesk::KrigingVariant variant, double mx, double my) {
    tesk::KrigingOptions o;
    o.region = tesk::Box{
        std::min(data.xmin, 5.0) - mx, std::max(data.xmax, 95.0) + mx,
        std::min(data.ymin, 5.0) - my, std::max(data.ymax, 75.0) + my};
    o.variant = std::move(variant);
    return o;
  };
  struct Case {
    std::vector<std::string> flags;
    tesk::KrigingVariant variant;
    tesk::Trend trend;
  };
  // One variant for each flag, with the others left at their defaults. The known mean goes with
  // Trend::none(), as there is then nothing left to estimate; a drift can be combined with a trend
  // in the coordinates.
  tesk::KrigingVariant mean, drift, block, lognormal;
  mean.mean = 10;
  drift.drift = {{"w", survey.w}};
  block.block = tesk::Block{10, 6, 3};
  lognormal.lognormal = true;
  const std::vector<Case> cases{
      {{"--mean", "10"}, mean, tesk::Trend::none()},
      {{"--drift", "w", "--trend", "1"}, drift, tesk::Trend::degree(1)},
      {{"--block", "10x6", "--block-points", "3"},
       block,
       tesk::Trend::degree(0)},
      {{"--lognormal"}, lognormal, tesk::Trend::degree(0)}};
  for (const Case &c : cases) {
    std::vector<std::string> args{"krige",   path("data.csv"),
                                  "--model", model_text,
                                  "--at",    path("points.csv")};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Table got = parse_table(run_ok(args).out);
    const double mx = c.variant.block ? 5 : 0, my = c.variant.block ? 3 : 0;
    // This name hides the fixture's run() for the rest of the scope; run_ok() is still available
    // and is what the test uses.
    tesk::PredictOptions run;
    // Covariates at the targets go in at prediction time, one vector for each drift in the variant
    // and one value for each target. Without a drift the list stays empty.
    if (!c.variant.drift.empty()) run.drift = {w_at};
    const tesk::Prediction want =
        tesk::KrigingFit({survey.points, survey.z}, model, c.trend,
                         options_for(c.variant, mx, my))
            .predict(at, run);
    expect_same(got["pred"], want.pred, c.flags[0] + " pred");
    expect_same(got["se"], want.se, c.flags[0] + " se");
  }

  // Cross-validation with a drift, as the API's.
  const Table cv = parse_table(
      run_ok({"cv", path("data.csv"), "--model", model_text, "--drift", "w"})
          .out);
  // Only the variant is needed here: the targets of cross-validation are the data points, whose
  // covariate is already in it.
  tesk::CrossValidationOptions cvo;
  cvo.variant = drift;
  const tesk::CrossValidation want = tesk::cross_validate(
      {survey.points, survey.z}, model, tesk::Trend::degree(0), cvo);
  expect_same(cv["pred"], want.pred, "cv pred");

  // Conditional simulation with a drift, as the API's.
  const Table sims =
      parse_table(run_ok({"simulate", "--condition", path("data.csv"),
                          "--model", model_text, "--drift", "w", "--at",
                          path("points.csv"), "--seed", "3", "--nsim", "2"})
                      .out);
  // Needs the covariate twice: inside the variant at the data and in so.drift at the three
  // targets.
  tesk::SimulationOptions so;
  so.seed = 3;
  so.realisations = 2;
  so.variant = drift;
  so.drift = {w_at};
  const tesk::Realisations fields = tesk::simulate_conditional(
      {survey.points, survey.z}, model, tesk::Trend::degree(0), at, so);
  expect_same(sims["sim2"], fields.realisation(1), "simulate sim2");

  // A raster's values at the cells.
  run_ok({"krige", path("data.csv"), "--model", model_text, "--grid",
          "0:100:5,0:80:4", "-o", path("first.tif")});
  // The same map as a table gives the raster's values in the grid's own order, from the bottom row
  // up, ready to serve as the API's covariate. They are predictions of z; the flag's "w=" is what
  // ties the raster to the drift named w.
  const Table first =
      parse_table(run_ok({"krige", path("data.csv"), "--model", model_text,
                          "--grid", "0:100:5,0:80:4"})
                      .out);
  const Table got =
      parse_table(run_ok({"krige", path("data.csv"), "--model", model_text,
                          "--grid", "0:100:5,0:80:4", "--drift", "w",
                          "--drift-raster", "w=" + path("first.tif")})
                      .out);
  const tesk::Grid grid{10, 10, 20, 20, 5, 4};
  tesk::KrigingOptions o;
  // The region again covers cell centres, 10 to 90 and 10 to 70, as no block is involved.
  o.region = tesk::Box{std::min(data.xmin, 10.0), std::max(data.xmax, 90.0),
                       std::min(data.ymin, 10.0), std::max(data.ymax, 70.0)};
  o.variant = drift;
  tesk::PredictOptions run;
  run.drift = {first["pred"]};
  const tesk::Prediction on_grid =
      tesk::KrigingFit({survey.points, survey.z}, model, tesk::Trend::degree(0),
                       o)
          .predict(grid, run);
  expect_same(got["pred"], on_grid.pred, "raster drift pred");
}

TEST_F(Command, KrigingVariantsBadInputs) {
  // points.csv has v but lacks w, the data have w but lack v, and holes.csv has w with a gap.
  // Between them they cover a covariate missing from the targets, from the data and from a single
  // row.
  write_file(dir / "points.csv", "x,y,v\n5,5,1\n50,40,2\n");
  write_file(dir / "holes.csv", "x,y,w\n5,5,1\n50,40,NA\n");
  const std::string data = path("data.csv"), points = path("points.csv");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *message;
  };
  const std::vector<Case> cases{
      {{"--drift", "w", "--at", points}, 1, "no column \"w\" for --drift"},
      {{"--drift", "w", "--at", path("holes.csv")},
       1,
       "w is missing or not finite: every target needs its covariates"},
      {{"--drift", "w", "--cell", "10"}, 2, "need --drift-raster w=FILE.tif"},
      {{"--drift", "w", "--cell", "10", "--drift-raster",
        "w=" + path("none.tif")},
       1,
       "cannot open the raster"},
      {{"--drift", "v", "--at", points}, 1, "no column \"v\""},
      {{"--mean", "3", "--trend", "1", "--cell", "10"},
       2,
       "takes no trend: leave out --trend 1"},
      {{"--block", "500", "--cell", "10"}, 2, "is larger than the grid"},
      {{"--block", "0x3", "--cell", "10"}, 2, "is not a size > 0"},
      {{"--lognormal", "--log", "--cell", "10"}, 2, "leave out --log"},
      {{"--block-points", "3", "--cell", "10"},
       2,
       "--block-points needs --block"},
  };
  // Each case adds its flags to the same valid krige call, so the failure can be put down to those
  // flags alone.
  for (const Case &c : cases) {
    std::vector<std::string> args{"krige", data, "--model", model_text};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos)
        << c.args[0] << ": " << r.err;
  }
  // Cross-validation predicts at the data points and refuses a block as a mistake in the command
  // line, not as a failure of the computation.
  const Result r = run({"cv", data, "--model", model_text, "--block", "10"});
  EXPECT_EQ(r.status, 2) << r.err;
}

}  // namespace

// A raster of 5 x 4 cells over the survey with two no-data cells, for
// map --like.
void write_like_raster(const std::string &file) {
  GDALAllRegister();
  GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  GDALDataset *tif = driver->Create(file.c_str(), 5, 4, 1, GDT_Float32, nullptr);
  // Left edge, cell width, no rotation, top edge, no rotation, and a negative height as the rows
  // go down: the same frame as --grid 0:100:5,0:80:4.
  double transform[6] = {0, 20, 0, 80, 0, -20};
  tif->SetGeoTransform(transform);
  OGRSpatialReference reference;
  reference.importFromEPSG(28992);
  tif->SetSpatialRef(&reference);
  // Ordinary cells just need a value other than the no-data mark, since the raster is used for its
  // shape and its gaps.
  std::vector<float> cells(20, 1.0f);
  cells[0] = -9999;   // top-left: the grid's cell (0, 3)
  cells[13] = -9999;  // row 2 from the top, column 3: the grid's (3, 1)
  tif->GetRasterBand(1)->SetNoDataValue(-9999);
  EXPECT_EQ(tif->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, 5, 4, cells.data(),
                                           5, 4, GDT_Float32, 0, 0),
            CE_None);
  // Closing flushes the raster and frees the dataset. The command reads the file from another
  // process, so this must happen before it is started.
  GDALClose(tif);
}

TEST_F(Command, MapChoosesTheApisModelAndKrigesTheRastersCells) {
  write_like_raster(path("like.tif"));
  const Result r = run_ok({"map", path("data.csv"), "--isotropic", "--trend",
                           "0", "--like", path("like.tif"), "-o",
                           path("map.tif"), "--report", path("report")});
  // The API counterparts of --isotropic and --trend 0, which narrow the choice of model on both
  // sides in the same way.
  tesk::AutoMapOptions options;
  options.anisotropic = false;
  options.max_trend_degree = 0;
  const tesk::Grid grid{10, 10, 20, 20, 5, 4};
  tesk::Points cells = grid.points(), kept;
  // Raster index 0 is the top-left cell, which is grid index 3 * 5 + 0 = 15; raster index 13 is
  // row 2, column 3, so grid row 1 and index 1 * 5 + 3 = 8. Only the other 18 cells are passed to
  // the API as targets.
  for (std::size_t k = 0; k < cells.size(); ++k)
    if (k != 15 && k != 8) {  // the no-data cells, rows upwards
      kept.x.push_back(cells.x[k]);
      kept.y.push_back(cells.y[k]);
    }
  const tesk::AutoMap want =
      tesk::auto_map(tesk::make_sample(survey.points, survey.z), kept, options);
  EXPECT_EQ(r.out, tesk::format_model(want.choice.best().model) + "\n");
  // The list of candidates on standard error marks the chosen one with a star, so this checks the
  // choice and not just that the name is mentioned.
  EXPECT_NE(r.err.find("* " + want.choice.best().name), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("2 no-data cells"), std::string::npos) << r.err;

  GDALDataset *tif = static_cast<GDALDataset *>(
      GDALOpen(path("map.tif").c_str(), GA_ReadOnly));
  ASSERT_NE(tif, nullptr);
  double transform[6];
  ASSERT_EQ(tif->GetGeoTransform(transform), CE_None);
  EXPECT_EQ(transform[0], 0);
  EXPECT_EQ(transform[3], 80);
  EXPECT_EQ(transform[5], -20);
  ASSERT_NE(tif->GetSpatialRef(), nullptr);
  // No --crs was given, so the code must have come from the raster named by --like.
  EXPECT_STREQ(tif->GetSpatialRef()->GetAuthorityCode(nullptr), "28992");
  std::vector<double> pred(20);
  ASSERT_EQ(tif->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, 5, 4, pred.data(),
                                            5, 4, GDT_Float64, 0, 0),
            CE_None);
  GDALClose(tif);
  std::size_t used = 0;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    // Goes from the grid's order to the raster's: k = 8 is row 1, column 3 and lands at (3 - 1) *
    // 5 + 3 = 13. The API predicted only the kept cells, so `used` moves on only for those, and
    // EXPECT_EQ evaluates its arguments once.
    const double got = pred[(3 - k / 5) * 5 + k % 5];
    if (k == 15 || k == 8)
      EXPECT_TRUE(std::isnan(got)) << k;
    else
      EXPECT_EQ(got, want.prediction.pred[used++]) << k;
  }
  for (const char *name : {"report.md", "candidates.csv", "cv.csv",
                           "variogram.png", "cv.png", "map.png"})
    EXPECT_GT(fs::file_size(dir / "report" / name), 100u) << name;
  const std::string report = read_file(dir / "report" / "report.md");
  EXPECT_NE(report.find(tesk::format_model(want.choice.best().model)),
            std::string::npos);
  // One row for each of the 40 data with a value of z.
  EXPECT_EQ(parse_table(read_file(dir / "report" / "cv.csv"))["pred"].size(),
            survey.z.size());
}

TEST_F(Command, MapKrigesEveryCellOfAGrid) {
  // --grid and --cell give the map a grid whose cells are not listed as
  // points: they were left out (an empty table, a crash writing a GeoTIFF).
  const std::vector<std::string> map{"map", path("data.csv"), "--isotropic",
                                     "--trend", "0", "--grid", "0:100:5,0:80:4"};
  // Both runs share their arguments up to the output file, so one API result serves to check the
  // two formats.
  std::vector<std::string> csv = map, tif = map;
  csv.insert(csv.end(), {"-o", path("map.csv")});
  tif.insert(tif.end(), {"-o", path("map.tif")});
  run_ok(csv);
  run_ok(tif);
  tesk::AutoMapOptions options;
  options.anisotropic = false;
  options.max_trend_degree = 0;
  const tesk::Grid grid{10, 10, 20, 20, 5, 4};
  const tesk::AutoMap want = tesk::auto_map(
      tesk::make_sample(survey.points, survey.z), grid.points(), options);
  const Table table = parse_table(read_file(dir / "map.csv"));
  EXPECT_EQ(table["pred"], want.prediction.pred);
  EXPECT_EQ(table["x"], grid.points().x);
  GDALAllRegister();
  GDALDataset *raster = static_cast<GDALDataset *>(
      GDALOpen(path("map.tif").c_str(), GA_ReadOnly));
  ASSERT_NE(raster, nullptr);
  EXPECT_EQ(raster->GetRasterXSize(), 5);
  EXPECT_EQ(raster->GetRasterYSize(), 4);
  std::vector<double> top(5);
  // Reads only the first raster row, the top of the map. In the grid's order that is the last of
  // the four rows, entries 15 to 19 of the prediction.
  EXPECT_EQ(raster->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, 5, 1, top.data(),
                                               5, 1, GDT_Float64, 0, 0),
            CE_None);
  GDALClose(raster);
  EXPECT_EQ(top, std::vector<double>(want.prediction.pred.begin() + 15,
                                     want.prediction.pred.end()));
}

TEST_F(Command, FitByLikelihoodKeepsFixedValuesAsTheApiDoes) {
  // The equals sign holds the nugget at 0.05 while the other parameters are fitted. The mark must
  // appear in the printed model too, so that the text can be used again with the same meaning.
  const char *start = "=0.05 Nug + 1 Sph(30)";
  const Result r =
      run_ok({"fit", path("data.csv"), "--method", "reml", "--trend", "1",
              "--model", start, "--plot", path("fit.png")});
  EXPECT_GT(fs::file_size(dir / "fit.png"), 1000u);
  // Works from the data themselves rather than from a variogram, so the trend is part of the fit
  // and --trend 1 has to be matched by degree 1 here.
  const tesk::LikelihoodFit want = tesk::fit_likelihood(
      tesk::make_sample(survey.points, survey.z), tesk::parse_model(start),
      tesk::Trend::degree(1));
  EXPECT_EQ(r.out, tesk::format_model(want.model) + "\n");
  EXPECT_EQ(r.out.rfind("=0.05 Nug + ", 0), 0u) << r.out;
  EXPECT_NE(r.err.find("restricted maximum likelihood"), std::string::npos);
}

TEST_F(Command, MapRefusesWhatItCannotMap) {
  // Four points with one value: readable and complete, but without any variation for a likelihood
  // to work on. It therefore fails in the computation with status 1, not as a bad command line.
  write_file(path("flat.csv"), "x,y,z\n0,0,3\n1,0,3\n0,1,3\n1,1,3\n");
  const struct {
    std::vector<std::string> args;
    int status;
    const char *message;
  } cases[] = {
      {{"map", path("data.csv"), "--cell", "10"}, 2, "--output is required"},
      {{"map", path("flat.csv"), "--cell", "1", "-o", path("m.csv")}, 1,
       "all 4 values equal 3: the likelihood has no maximum"},
      {{"map", path("data.csv"), "--like", path("none.tif"), "-o", path("m.tif")},
       1, "not a raster GDAL can read"},
  };
  for (const auto &c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  // Checked after all the cases: neither refused run may leave a file under the name it was given.
  EXPECT_FALSE(fs::exists(dir / "m.csv"));
  EXPECT_FALSE(fs::exists(dir / "m.tif"));
}
