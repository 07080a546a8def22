// The shared library holds the whole runtime (linked whole from the static
// library); this unit only gives it a translation unit of its own.
#include "Processing.NDI.Lib.h"
