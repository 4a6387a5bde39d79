/*
 * Entry point of kestrova-host: passes argv to hostMain and returns its exit code.
 */
#include <kestrova/host.h>

int main(int argc, char** argv) { return kestrova::host::hostMain(argc, argv); }
