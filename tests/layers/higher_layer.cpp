// Must not compile: core/image does not export the program's headers.
#include "core/image/image.hpp"
#include "adhoc/portal/portal_api.hpp"
