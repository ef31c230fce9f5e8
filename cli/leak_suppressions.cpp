// Built into the sanitizer build only: the leak checker's suppressions for
// memory that libraries keep until the process ends (under PLplot the font
// cache of fontconfig and the driver loader of libltdl; FFTW's planner).
// Nothing of ours.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libltdl.so\n"
         "leak:libfftw3.so\n";
}
