// The program's entry: everything happens in the shell's start-up.
#include "shell/startup.hpp"

int main(int argc, char** argv) { return pelno::shell::run(argc, argv); }
