/*
 * Passes the command line to HostMain, with PackRun as the callback.
 */
#include "host/host.h"
#include "xdpack.h"

int main(int argc, char** argv) { xd::HostMain(argc, argv, xd::PackRun); }
