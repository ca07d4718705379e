// Tests of the config area through its C interface.
#include <libtorm/config.h>

#include "support/support.h"

// ===== Configuration record =====

// ===== Configuration file =====

// ===== Command line =====

// ===== Text conversions =====

