// Tests of the daemonlet area through its C interface.
#include <libtorm/daemonlet.h>

#include "support/support.h"

// ===== Daemonlet lifecycle =====

// ===== Daemonlet command protocol =====

// ===== Reference runner =====

