// Ordered key/value parameter tree: an intrusive red-black tree.
#include "param.h"

#include "internal.h"
