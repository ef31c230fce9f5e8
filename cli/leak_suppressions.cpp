// Built into the sanitizer build only: the leak checker's suppressions for
// memory that libraries under PLplot keep until the process ends (the font
// cache of fontconfig, the driver loader of libltdl). Nothing of ours.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libltdl.so\n";
}
