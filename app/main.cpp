/*
 * Starts the program by handing the command line to tarvok::main_entry().
 */
#include "app/tarvok.h"

int main(int argc, char** argv) { tarvok::main_entry(argc, argv); }
