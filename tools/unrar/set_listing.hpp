#pragma once
// The technical listing (`lt`) of a volume set from its block headers
// alone: no member data is read, so a solid set costs no more than any
// other. Prints each member's name, type, sizes, time and attributes; a
// problem of the set ends the listing with its line and an error exit.
#include <string>

namespace unrar {

// Lists the set whose first volume is `first`; answers the exit code.
int list_set(const std::string& first);

}  // namespace unrar
