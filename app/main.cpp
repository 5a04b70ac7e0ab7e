// The program: one executable, started under the name of an edition (the build
// makes a link per edition), which picks the main window and the device protocol.
#include "app/Program.h"

int main(int argc, char** argv) { return runProgram(argc, argv); }
