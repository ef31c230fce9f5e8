library(testthat)
library(tesk)

test_check("tesk")
