// Lists of extended regular expressions and first-match search.
#include "match.h"

#include "internal.h"
