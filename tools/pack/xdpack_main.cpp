/*
 * Sets up interrupt cleanup, then runs PackRun through HostMain.
 */
#include "common/console.h"
#include "common/interrupt.h"
#include "pack/xdpack.h"

int main(int argc, char** argv) {
  xd::RemoveTempsOnInterrupt();
  xd::HostMain(argc, argv, xd::PackRun);
}
