// Tests of the ini area through its C interface.
#include <libtorm/ini.h>

#include "support/support.h"

// ===== INI reader =====

