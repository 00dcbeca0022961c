#pragma once
// The stand-in service core's marker files: each Start and Stop leaves one
// in the folder given on the command line.
#include <string>

namespace service::stand_in {

// Where the markers go; a file "fail-start" there makes Start fail, one
// named "fail-run" makes the main routine stop the start after Start.
void SetFolder(std::string folder);

}  // namespace service::stand_in
