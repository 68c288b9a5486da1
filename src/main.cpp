/*
 * Hands the arguments to xd::Run and passes its result to HostExit.
 */
#include "driver.h"
#include "host.h"

int main(int argc, char** argv) { xd::HostExit(xd::Run(argc, argv)); }
