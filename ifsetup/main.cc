// ifsetup: run once at boot, before TavikServer. Applies the module's MAC
// address and its stored IP settings to eth0 and sets up the board's GPIO
// pins. Takes no arguments; always exits with 0.
#include "ifsetup/NetworkSetup.h"

int main() { return tavik::ifsetup::run(); }
