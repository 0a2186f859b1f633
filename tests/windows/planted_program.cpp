// Stands in for a program an attacker leaves in the download folder under a system tool's
// name (powershell.exe, cmd.exe).
#include "planted_marker.hpp"

int main() {
  leave_marker(nullptr);
  return 0;
}
