// The marks a map puts on its data: fewer and smaller as the data grow.
#include "plot_marks.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

using tesk::cli::data_marks;

TEST(DataMarks, ShrinkAndThinWithTheNumberOfData) {
  // The stride is the smallest that leaves at most 2000 marks, and drawn is count / stride rounded
  // up: 100001 needs 51, since 50 would draw 2001, and gets 1961.
  const struct {
    std::size_t count, stride, drawn;
    bool outlined;
  } cases[] = {{1, 1, 1, true},           {10, 1, 10, true},
               {155, 1, 155, true},       {500, 1, 500, true},
               {501, 1, 501, false},      {2000, 1, 2000, false},
               {2001, 2, 1001, false},    {10000, 5, 2000, false},
               {100000, 50, 2000, false}, {100001, 51, 1961, false}};
  double previous = 1.0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.count);
    const auto marks = data_marks(c.count);
    EXPECT_EQ(marks.stride, c.stride);
    EXPECT_EQ(marks.drawn, c.drawn);
    EXPECT_EQ(marks.outlined, c.outlined);
    EXPECT_GE(marks.scale, 0.25);
    EXPECT_LE(marks.scale, 0.7);
    // Thinning can lower the number drawn, from 2000 marks at 2000 data to 1001 at 2001, so the
    // scale is compared with the previous one just while every point is drawn.
    if (c.stride == 1) {
      EXPECT_LE(marks.scale, previous);  // more marks, smaller
    }
    previous = marks.scale;
  }
  EXPECT_EQ(data_marks(10).scale, 0.7);
  EXPECT_LT(data_marks(1000).scale, data_marks(155).scale);
  EXPECT_EQ(data_marks(100000).scale, 0.25);
}

}  // namespace
