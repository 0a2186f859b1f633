// Must not compile: the window toolkit does not export the portal's headers.
#include "adhoc/toolkit/layout.hpp"
#include "adhoc/portal/portal_api.hpp"
