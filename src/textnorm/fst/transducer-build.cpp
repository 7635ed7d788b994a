// Which build this module is part of. The program beside it reads this before it calls
// anything here and refuses a module of another build, such as one installed while it runs.
#include "build-version-values.inc"

extern "C" __attribute__((visibility("default"))) const char textnorm_fst_build[] = QUILLBAY_VERSION " " QUILLBAY_REVISION;
