// Built into the sanitizer build's libtesk_api.so only: FFTW keeps its
// planner and twiddle tables until the process ends (fftw_cleanup would
// free them, but it would also end every other user's plans in the
// process). Nothing of ours. The command has its own list, which wins.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libfftw3.so\n";
}
