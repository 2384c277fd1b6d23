// The driver's own API beside the library's owners of its handles, for callers who need a
// driver feature the store handle does not wrap.
#pragma once

#include <mongoc/mongoc.h>

#include "pushstats/mongodb/driver.h"
#include "pushstats/mongodb/handles.h"
