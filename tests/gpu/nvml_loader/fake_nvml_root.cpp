// Built into the stand-in library only: lets the test point the library's own copy of the
// platform root at the test's machine before the loader initialises it.
#include "common/base/platform_root.h"

extern "C" void fake_nvml_set_root(const char* root) { qorin_set_platform_root(root); }
