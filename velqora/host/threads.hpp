#pragma once
// The program's threads as the host system knows them.
#include <string>

namespace velqora::host {

// Gives the calling thread `name` where debuggers and crash dumps show it (the thread
// description on Windows; elsewhere the kernel's 15-byte name, cut on a character boundary).
void name_this_thread(const std::string& name);

}  // namespace velqora::host
