// Tests of the param area through its C interface.
#include <libtorm/param.h>

#include "support/support.h"

// ===== Parameter tree =====

