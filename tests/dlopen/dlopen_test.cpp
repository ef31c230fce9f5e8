// The library loaded at run time by a process that provides only the three
// host services: it is linked with neither the library nor LAPACK, and
// reaches every routine by name through the handle.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tesk.h"
#include "tesk_host.h"

namespace {

class Loaded : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    handle = dlopen(TESK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
  }
  static void TearDownTestSuite() {
    if (handle != nullptr) dlclose(handle);
    handle = nullptr;
  }
  template <class F>
  static F *find(const char *name) {
    return reinterpret_cast<F *>(dlsym(handle, name));
  }
  static void *handle;
};
void *Loaded::handle = nullptr;

TEST_F(Loaded, EveryRoutineResolvesThroughTheHandle) {
  for (const char *name :
       {"KV_rangedist2", "kvvgcloud_", "kvvariogrm_", "kvukrige_",
        "kvpredkrige_", "KV_rfsim", "kvanisdist2_", "kvinterpcov_",
        "kvcholcov_", "kvfmat_", "kvpowern_", "kvscale11_", "kvrfsimchol_",
        "dgels_", "dtpmv_"}) {
    EXPECT_NE(dlsym(handle, name), nullptr) << name;
  }
}

TEST_F(Loaded, DistanceRangeOfThreePoints) {
  auto *rangedist = find<decltype(KV_rangedist2)>("KV_rangedist2");
  ASSERT_NE(rangedist, nullptr);
  double x[] = {0, 3, 6}, y[] = {0, 4, 8}, drange[2] = {-1, -1};
  int n = 3;
  auto call = [&] { rangedist(x, y, &n, drange); };
  EXPECT_EQ(tesk_host::run(call).ending, tesk_host::Ending::completed);
  EXPECT_EQ(drange[0], 5.0);
  EXPECT_EQ(drange[1], 10.0);
}

}  // namespace
