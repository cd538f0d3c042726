// The fault-injection entry points for a Windows build of a test file that
// is written for the POSIX layers: nothing can be armed here, so the cases
// that arm faults are left out of the run (run_cases.py finds them in the
// source) and the others run on the system's own services.
#include <q4/fault.h>

namespace q4fault {

void arm(const char*, int, int, bool) {}
void armShort(const char*, int, size_t) {}
void disarm() {}
bool fired() {
  return false;
}
std::atomic<bool> armed{false};
int hitArmed(const char*) {
  return 0;
}
size_t capArmed(const char*, size_t len) {
  return len;
}

}  // namespace q4fault
