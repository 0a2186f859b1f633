// Compiles: the module's own header, reached through the target it links.
#include "core/image/image.hpp"
