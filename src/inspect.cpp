/*
 * Both functions return 0 at once and leave their arguments untouched.
 */
#include "inspect.h"

namespace xd {

int PrintInfo(Image&, const VolumeDescriptor&, const std::string&) { return 0; }
int CheckImage(Image&, const VolumeDescriptor&, const std::string&) { return 0; }

}  // namespace xd
