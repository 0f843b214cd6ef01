// The host layer's seam for tests of what a failing disk or a tight
// machine does (see dos.h): null in the tool, set only by tests.
#include "dos.h"

namespace dos {

fault_hook inject_fault = nullptr;

}  // namespace dos
