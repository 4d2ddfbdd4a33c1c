#include "app/tarvok.h"

int main(int argc, char** argv) { return tarvok::main_entry(argc, argv); }
