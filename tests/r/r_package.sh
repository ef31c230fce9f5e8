#!/bin/sh
# The R package's tests: "install" builds its tarball with r/build.sh and
# installs it into a library of its own; "test" runs the package's testthat
# tests against that installation.
#
#   tests/r/r_package.sh install|test <checkout> <work folder>
set -eu
step=$1
root=$2
work=$3
library="$work/library"
case $step in
  install)
    rm -rf "$library" "$work"/tesk_*.tar.gz
    mkdir -p "$library"
    sh "$root/r/build.sh" "$work"
    R CMD INSTALL --no-test-load -l "$library" "$work"/tesk_*.tar.gz
    ;;
  test)
    R_LIBS="$library" Rscript -e '
      library(testthat)
      results <- test_dir(commandArgs(TRUE)[1], package = "tesk",
                          load_package = "installed", reporter = "summary",
                          stop_on_failure = TRUE)
    ' "$root/r/tests/testthat"
    ;;
  *)
    echo "usage: $0 install|test <checkout> <work folder>" >&2
    exit 2
    ;;
esac
