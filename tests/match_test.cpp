// Tests of the match area through its C interface.
#include <libtorm/match.h>

#include "support/support.h"

// ===== Pattern lists =====

