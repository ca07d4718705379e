// Tests of the misc area through its C interface.
#include <libtorm/misc.h>

#include "support/support.h"

// ===== Shell pipe and backgrounding =====

// ===== Process discovery =====

// ===== Device ancestry in sysfs =====

// ===== Login sessions =====

// ===== Text helpers =====

