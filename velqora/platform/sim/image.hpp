#pragma once
// Machine images (sim/machines/*.json, described in sim/machines/README.md) and the creation
// of a machine folder from one.
#include <chrono>
#include <string>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/sim/winpath.hpp"

namespace velqora::platform::sim {

inline constexpr int STATE_FORMAT = 1;

// Reads and checks an image; throws InternalError naming the file and what is wrong.
Json load_image(const std::string& path);

// The bytes of a file entry as an image's "files" give them (a text, or an object with one of
// "text", "json" and "base64"); InternalError naming `where` when the entry is none.
std::string image_file_bytes(const Json& entry, const std::string& where);

// Refuses (InternalError) a folder that holds anything a machine folder would not, so that a wrong
// VELQORA_SIM_DIR never mixes a machine into somebody's files.
void check_new_machine_folder(const std::string& dir);

// Lays out the drives, known folders, folders and files of the image under the machine folder and
// returns the machine's first state (the image's sections, its registry as a tree, and the
// run-time sections: faults, attribute and reparse marks). `now` is when the folder is made: an
// image with a `captured_at` has its running session (boot time, process creation times) moved
// so that the moment it shows is now. The image's process ids are listed from
// SIMULATED_PID_BASE up.
Json create_machine(const PathMapper& mapper, const std::string& image_path,
                    std::chrono::system_clock::time_point now);

}  // namespace velqora::platform::sim
