// Daemonlets: starting, feeding and stopping long-running helpers.
#include "daemonlet.h"

#include "internal.h"
