// Tests of the sbuf area through its C interface.
#include <libtorm/sbuf.h>

#include "support/support.h"

// ===== String buffer =====

