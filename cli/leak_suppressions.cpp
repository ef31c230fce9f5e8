// Built into the sanitizer build only: the leak checker's suppressions for
// memory that libraries keep until the process ends (under PLplot the font
// cache of fontconfig and the driver loader of libltdl; FFTW's planner),
// and what Open MPI and the libraries under it (PMIx, hwloc, libevent)
// keep past MPI_Finalize in an MPI build (found only with
// ASAN_OPTIONS=fast_unwind_on_malloc=0, which the MPI tests set: Open MPI
// has no frame pointers). Nothing of ours.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libltdl.so\n"
         "leak:libfftw3.so\n"
         "leak:libmpi.so\n"
         "leak:libopen-pal.so\n"
         "leak:libopen-rte.so\n"
         "leak:libpmix.so\n"
         "leak:libhwloc.so\n"
         "leak:libevent\n";
}
