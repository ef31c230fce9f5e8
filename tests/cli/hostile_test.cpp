// The command used as a hostile or careless user would: each bad
// invocation ends with its documented exit status, one short message that
// names the real cause, and no file left in the output folder; interrupts,
// full file systems and huge grids leave nothing behind either.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_runner.hpp"
#include "tesk/tesk.hpp"

namespace {

namespace fs = std::filesystem;
using tesk_test::Result;
using tesk_test::RunSetup;

void write_file(const fs::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// 40 points of a smooth variable in a 100 x 80 box.
std::string survey_csv(std::size_t n = 40, std::uint64_t seed = 12345) {
  std::uint64_t state = seed;
  auto uniform = [&] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return double(state >> 11) * 0x1p-53;
  };
  std::string csv = "x,y,z\n";
  for (std::size_t k = 0; k < n; ++k) {
    const double x = 100 * uniform(), y = 80 * uniform();
    csv += std::to_string(x) + "," + std::to_string(y) + "," +
           std::to_string(10 + 3 * std::sin(x / 15) + uniform()) + "\n";
  }
  return csv;
}

const char *model = "0.05 Nug + 4 Sph(40)";

// A folder of input fixtures, an output folder that must stay empty, and
// a folder for the captured standard output and error.
class Hostile : public ::testing::Test {
 protected:
  fs::path root, in, out, capture;

  void SetUp() override {
    std::string pattern =
        (fs::temp_directory_path() / "tesk-hostile-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    in = root / "in";
    out = root / "out";
    capture = root / "capture";
    for (const fs::path &p : {in, out, capture}) fs::create_directory(p);
    write_file(in / "data.csv", survey_csv());
    fs::create_directory(in / "folder");
    write_file(in / "longline.csv", "x,y,z\n" + std::string(1100000, '1'));
    write_file(in / "longcell.csv",
               "x,y,z\n0,0,\"" + std::string(70000, 'a') + "\"\n");
    write_file(in / "word.csv", "x,y,z\n0,0,1\n1,1," + std::string(5000, 'b') +
                                    "\n2,0,3\n");
    write_file(in / "longname.csv",
               "x,y," + std::string(10000, 'c') + "\n0,0,1\n1,1,2\n");
    write_file(in / "ext.csv", "x,y,z\n0,0,1\n1,0,2\n1e200,0,3\n0,1,2\n5,5,1\n");
    write_file(in / "far.csv", "x,y\n0,0\n1e300,0\n");
    write_file(in / "same.csv", "x,y,z\n0,0,1\n1,0,2\n1,0,3\n0,1,2\n");
    write_file(in / "line.csv",
               "x,y,z\n0,0,1\n1,1,2\n2,2,3\n3,3,2\n4,4,1\n5,5,3\n");
  }
  void TearDown() override {
    umount(out.c_str());  // the full-file-system test mounts one here
    fs::remove_all(root);
  }

  // {in} and {out} in an argument stand for the folders.
  std::vector<std::string> expand(std::vector<std::string> args) const {
    for (std::string &a : args)
      for (const auto &[key, folder] :
           {std::pair{std::string("{in}"), in}, {std::string("{out}"), out}})
        if (const auto at = a.find(key); at != std::string::npos)
          a.replace(at, key.size(), folder.string());
    return args;
  }

  Result run(const std::vector<std::string> &args, const RunSetup &setup = {}) {
    return tesk_test::run_command(expand(args), capture, setup);
  }

  std::vector<std::string> left_in_output() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(out))
      names.push_back(entry.path().filename().string());
    return names;
  }
};

// The message's first line starts with "tesk: ", and no line of it echoes
// more than a few dozen characters of what it was given (notes and a
// sanitizer's report may follow).
void expect_short_message(const Result &r) {
  EXPECT_EQ(r.err.rfind("tesk: ", 0), 0u) << r.err;
  std::istringstream lines(r.err);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("tesk: ", 0) == 0) {
      EXPECT_LT(line.size(), 300u) << line.substr(0, 400);
    }
}

TEST_F(Hostile, EachBadInvocationHasItsStatusItsCauseAndLeavesNothing) {
  const std::string seed_range = "must be a whole number from 0 to 18446744073709551615";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      // Inputs that are not CSV files, or would grow without bound.
      {{"variogram", "{in}/folder"}, 1, "{in}/folder: it is a folder, not a CSV file"},
      {{"variogram", "/dev/zero"}, 1, "/dev/zero, line 1: a line longer than 1 MiB"},
      {{"variogram", "{in}/longline.csv"}, 1, "line 2: a line longer than 1 MiB (it starts \"1111"},
      {{"variogram", "{in}/longcell.csv"}, 1, "line 2, column 3: a field longer than 64 KiB"},
      {{"variogram", "{in}/word.csv"}, 1,
       "line 3, column 3: \"" + std::string(40, 'b') + "...\" in column \"z\" is not a number"},
      {{"variogram", "{in}/longname.csv"}, 1, "no column \"z\" (choose one with --z; the columns are \"x\", \"y\", \"ccc"},
      {{"variogram", "{in}/data.csv", "--max-memory", "10K"}, 3,
       "data.csv: the input read so far would take 11 kB as a table, more than the 10 kB of memory available"},
      // Causes named as they are.
      {{"krige", "{in}/ext.csv", "--model", model, "--at", "{in}/data.csv", "-o", "{out}/k.csv"},
       1, "ext.csv: the coordinates reach from (0, 0) to (1e+200, 5), too far apart"},
      {{"krige", "{in}/data.csv", "--model", model, "--at", "{in}/far.csv", "-o", "{out}/k.csv"},
       1, "far.csv: the coordinates reach from"},
      {{"krige", "{in}/same.csv", "--model", "0.1 Nug + 1 Sph(3)", "--cell", "1", "-o", "{out}/k.csv"},
       1, "data points 2 and 3 coincide at (1, 0): their covariance is that at distance 0, nugget included"},
      {{"krige", "{in}/line.csv", "--model", "1 Exp(3)", "--trend", "1", "--nmax", "4", "--grid", "0:5:3,0:5:3"},
       0, "9 of 9 locations have no prediction (pred and se are NaN): fewer than --nmin data in their "
          "neighbourhood, or neighbours that cannot carry the trend (with --trend 1, data on one line"},
      {{"krige", "{in}/data.csv", "--model", "1 Exp(1e300)", "--cell", "10"}, 1,
       "Covariance matrix is not positive definite (minor 2): with this model the data's covariance "
       "matrix is singular"},
      {{"krige", "{in}/data.csv", "--model", model, "--cell", "10", "--nmin", "41"}, 2,
       "--nmin 41 is more than the 40 data"},
      {{"variogram", "{in}/data.csv", "-o", "{in}/folder"}, 1, "cannot write {in}/folder: it is a folder"},
      {{"variogram", "{in}/data.csv", "-o", "/dev/full"}, 1, "cannot write /dev/full: No space left on device"},
      // Whole numbers in full range, nothing clamped.
      {{"simulate", "--cell", "5", "--grid", "0:10,0:10", "--model", model, "--seed", "-1"}, 2, "--seed: " + seed_range + ", got -1"},
      {{"simulate", "--cell", "5", "--grid", "0:10,0:10", "--model", model, "--seed", "18446744073709551616"}, 2, seed_range},
      {{"simulate", "--cell", "5", "--grid", "0:10,0:10", "--model", model, "--seed", "12345678901234567890123"}, 2, seed_range},
      {{"simulate", "--cell", "5", "--grid", "0:10,0:10", "--model", model, "--seed", "1e3"}, 2, seed_range + ", got 1e3"},
      {{"simulate", "--cell", "5", "--grid", "0:10,0:10", "--model", model, "--seed", "+5"}, 2, seed_range},
      {{"simulate", "--cell", "5", "--grid", "0:10,0:10", "--model", model, "--seed", "1", "--nsim", "10000000000000000000"},
       2, "--nsim: must be a whole number from 1 to 2147483647"},
      {{"simulate", "--cell", "5", "--grid", "0:10,0:10", "--model", model, "--seed", "1", "--nsim", "0"}, 2, "--nsim"},
      {{"variogram", "{in}/data.csv", "--threads", "-1"}, 2, "--threads: must be a whole number from 0 to 65535"},
      {{"krige", "{in}/data.csv", "--model", model, "--cell", "5", "--nmax", "2.5"}, 2, "--nmax: must be a whole number"},
      {{"krige", "{in}/data.csv", "--model", model, "--cell", "10", "--nmax", "2147483647"}, 0, ""},
      {{"cv", "{in}/data.csv", "--model", model, "--folds", "1"}, 2, "--folds: must be a whole number from 2"},
      {{"cv", "{in}/data.csv", "--model", model, "--seed", "-3"}, 2, "--seed: " + seed_range},
      {{"variogram", "{in}/data.csv", "--lags", "0"}, 2, "--lags: must be a whole number from 1 to 1000000"},
      // Sizes checked before anything is allocated or written.
      {{"simulate", "--grid", "0:10:5,0:10:5", "--model", model, "--seed", "1", "--nsim", "2147483647", "-o", "{out}/s.csv"},
       3, "the output (25 locations, 2147483647 values each) needs about"},
      {{"simulate", "--grid", "0:10:5,0:10:5", "--model", model, "--seed", "1", "--nsim", "2000000000", "-o", "/dev/null"},
       3, "2000000000 realisations at 25 locations needs about 400.0 GB of memory"},
      {{"krige", "{in}/data.csv", "--model", model, "--cell", "5", "--max-memory", "12K", "-o", "{out}/k.csv"},
       3, "kriging of 40 data with one kriging system (give --nmax for local neighbourhoods) needs about"},
      {{"krige", "{in}/data.csv", "--model", model, "--cell", "5", "--max-memory", "lots"}, 2, "--max-memory: must be a size such as 800M"},
      // Leave-one-out inverts the factor into an n x n matrix besides the
      // system (n^2 + n^2 reals: 26 K here); k-fold needs the system alone.
      {{"cv", "{in}/data.csv", "--model", model, "--max-memory", "20K", "-o", "{out}/cv.csv"},
       3, "cross-validation of 40 data with one kriging system (give --nmax for local neighbourhoods) needs about"},
      {{"cv", "{in}/data.csv", "--model", model, "--folds", "4", "--max-memory", "20K"}, 0, ""},
      // Long command-line texts are shown in part.
      {{std::string(1000, 'v')}, 2, "unknown subcommand \"" + std::string(40, 'v') + "...\""},
      {{"krige", "{in}/data.csv", "--model", "1 Sph(3) + " + std::string(2000, 'x'), "--cell", "5"}, 2, "--model: "},
      {{"krige", "{in}/data.csv", "--model", model, "--cell", "5", "--crs", std::string(3000, 'q'), "-o", "{out}/k.tif"},
       2, "is not a coordinate system GDAL knows"},
  };
  for (const auto &c : cases) {
    const std::vector<std::string> args = expand(c.args);
    std::string line;
    for (const auto &a : args) line += a.substr(0, 60) + " ";
    SCOPED_TRACE(line);
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string message = c.message;
    if (const auto at = message.find("{in}"); at != std::string::npos)
      message.replace(at, 4, in.string());
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err.substr(0, 400);
    if (!message.empty()) expect_short_message(r);
    if (c.status != 0) {
      EXPECT_TRUE(r.out.empty()) << r.out.substr(0, 200);
    }
    EXPECT_TRUE(left_in_output().empty()) << left_in_output().front();
    for (const auto &name : left_in_output()) fs::remove_all(out / name);
  }
}

TEST_F(Hostile, StandardOutputThatCannotBeWrittenIsAnError) {
  RunSetup full;
  full.output = "/dev/full";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"fit", "{in}/data.csv", "--model", model},
        {"variogram", "{in}/data.csv"},
        {"--help"},
        {"krige", "{in}/data.csv", "--model", model, "--cell", "5"}}) {
    SCOPED_TRACE(args[0]);
    const Result r = run(args, full);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write to standard output: No space left on device"),
              std::string::npos)
        << r.err;
  }
}

TEST_F(Hostile, AReplacedFileKeepsItsPermissions) {
  for (const char *name : {"v.csv", "k.tif", "p.png"}) {
    SCOPED_TRACE(name);
    const fs::path target = out / name;
    write_file(target, "old\n");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    const std::string o = std::string(name) == "p.png" ? "--plot" : "-o";
    const Result r =
        std::string(name) == "v.csv"
            ? run({"variogram", "{in}/data.csv", o, target.string()})
            : run({"krige", "{in}/data.csv", "--model", model, "--cell", "10", o,
                   target.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(tesk_test::read_file(target), "old\n");
    struct stat info;
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
  }
}

// Waits until a file other than `except` appears in `folder` (the run's
// temporary file), for at most ten seconds.
bool temporary_appears(const fs::path &folder) {
  for (int k = 0; k < 1000; ++k) {
    for (const auto &entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().rfind(".", 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(Hostile, AnInterruptedRunLeavesNothingAndSaysSo) {
  write_file(in / "many.csv", survey_csv(100000, 7));
  const struct {
    std::vector<std::string> args;
    int signal;
  } cases[] = {
      // Kriging a grid polls between blocks of rows.
      {{"krige", "{in}/data.csv", "--model", model, "--grid",
        "0:100:4000,0:80:4000", "-o", "{out}/k.csv", "--plot", "{out}/k.png"},
       SIGINT},
      {{"krige", "{in}/data.csv", "--model", model, "--grid",
        "0:100:4000,0:80:4000", "-o", "{out}/k.tif"},
       SIGTERM},
      // Cross-validation stops through the API's stop.
      {{"cv", "{in}/many.csv", "--model", "1 Exp(5)", "--nmax", "30", "-o",
        "{out}/cv.csv", "--threads", "2"},
       SIGTERM},
      // A variogram polls only between large rounds of pairs: the run may
      // be ended for it after the grace.
      {{"variogram", "{in}/many.csv", "-o", "{out}/v.csv", "--threads", "2"},
       SIGINT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const auto running =
        tesk_test::start_command(expand(c.args), capture, RunSetup{});
    ASSERT_TRUE(temporary_appears(out));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(running.pid, c.signal);
    const Result r = tesk_test::finish_command(running);
    EXPECT_EQ(r.status, 128 + c.signal) << r.err;
    EXPECT_NE(r.err.find(c.signal == SIGINT ? "interrupted (SIGINT)"
                                            : "interrupted (SIGTERM)"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(left_in_output().empty()) << left_in_output().front();
  }
}

TEST_F(Hostile, AFullFileSystemFailsEveryKindOfOutputAndLeavesNothing) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to mount a small tmpfs";
  if (mount("tesk-full", out.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // Fill it but for a few blocks: the temporary file can be made, its
  // content cannot.
  {
    std::ofstream filler(out / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  fs::resize_file(out / "filler", fs::file_size(out / "filler") - 4096);
  // An output that cannot fit is refused before the work.
  const Result big = run({"krige", "{in}/data.csv", "--model", model, "--grid",
                          "0:100:100,0:80:80", "-o", "{out}/k.csv"});
  EXPECT_EQ(big.status, 3) << big.err;
  EXPECT_NE(big.err.find("the output (8000 locations, 2 values each) needs about 1 MB"),
            std::string::npos) << big.err;
  EXPECT_EQ(left_in_output(), std::vector<std::string>{"filler"});
  // The others pass that low estimate and fail as they are written.
  const std::vector<std::vector<std::string>> runs = {
      {"krige", "{in}/data.csv", "--model", model, "--grid", "0:100:10,0:80:10", "-o", "{out}/k.csv"},
      {"krige", "{in}/data.csv", "--model", model, "--grid", "0:100:20,0:80:20", "-o", "{out}/k.tif"},
      {"variogram", "{in}/data.csv", "--plot", "{out}/v.png", "-o", "/dev/null"},
      {"cloud", "{in}/data.csv", "--max-dist", "30", "--plot", "{out}/c.svg", "-o", "/dev/null"},
      {"fit", "{in}/data.csv", "--model", model, "--plot", "{out}/f.png"},
      {"krige", "{in}/data.csv", "--model", model, "--cell", "2", "--plot", "{out}/k.png", "-o", "/dev/null"},
      {"simulate", "--grid", "0:100:30,0:80:30", "--model", model, "--seed", "1", "--plot", "{out}/s.svg", "-o", "/dev/null"},
      {"cv", "{in}/data.csv", "--model", model, "--plot", "{out}/cv.png", "-o", "/dev/null"},
  };
  for (const auto &args : runs) {
    SCOPED_TRACE(args[0] + " " + args[args.size() - (args.back() == "/dev/null" ? 3 : 1)]);
    const Result r = run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    expect_short_message(r);
    EXPECT_EQ(left_in_output(), std::vector<std::string>{"filler"});
  }
  // A grid of two blocks on one thread (2^16 cells a block) with room for
  // its estimate but not its first block: the write fails on the stream's
  // writer while the second block is computed, and that ends the run.
  fs::resize_file(out / "filler", fs::file_size(out / "filler") - (600 << 10));
  const Result streamed =
      run({"krige", "{in}/data.csv", "--model", model, "--grid",
           "0:100:300,0:80:260", "--threads", "1", "-o", "{out}/k.tif"});
  EXPECT_EQ(streamed.status, 1) << streamed.err;
  EXPECT_NE(streamed.err.find("No space left on device"), std::string::npos)
      << streamed.err;
  expect_short_message(streamed);
  EXPECT_EQ(left_in_output(), std::vector<std::string>{"filler"});
}

// Cell centres of 10^9 cells alone would take 16 GB; the run keeps a few
// blocks of rows, so it works under a limit of 1 GiB of address space (which
// also bounds what is resident) until it is stopped.
TEST_F(Hostile, AGridOfABillionCellsRunsInBoundedMemory) {
#ifdef TESK_SANITIZE
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space, "
                  "which a limit on it forbids";
#endif
  const rlim_t limit = rlim_t(1) << 30;
  RunSetup setup;
  setup.output = "/dev/null";
  setup.address_space = limit;
  setup.environment = {"OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1"};
  const auto running = tesk_test::start_command(
      expand({"krige", "{in}/data.csv", "--model", model, "--grid",
              "0:100:31623,0:80:31623", "--threads", "2"}),
      capture, setup);
  double peak = 0;
  for (int k = 0; k < 30; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream status("/proc/" + std::to_string(running.pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0) peak = std::stod(line.substr(6)) * 1024;
  }
  kill(running.pid, SIGTERM);
  const Result r = tesk_test::finish_command(running);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;  // still running when stopped
  // Stopped while kriging, not while starting (OpenBLAS's OpenMP build,
  // unless told to use one thread, retries its buffers there for ever).
  EXPECT_NE(r.err.find("interrupted (SIGTERM)"), std::string::npos) << r.err;
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, double(limit) / 4) << "peak resident memory";
}

}  // namespace
