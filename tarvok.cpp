/*
 * Both entry points ignore their arguments and return 0 at once.
 */
#include "tarvok.h"

namespace tarvok {

int run(const std::vector<std::string>&, Terminal&) { return 0; }

int main_entry(int, char**) { return 0; }

}  // namespace tarvok
