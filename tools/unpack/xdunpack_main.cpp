/*
 * Passes the command line to xd::HostMain, with xd::Run as callback.
 */
#include "common/console.h"
#include "host/host.h"
#include "unpack/xdunpack.h"

int main(int argc, char** argv) { xd::HostMain(argc, argv, xd::Run); }
