// Line-oriented INI reader.
#include "ini.h"

#include "internal.h"
