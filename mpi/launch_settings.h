// Settings of the MPI library made before it starts, decided from what the launch tells a
// rank, so that the tests check the decision without MPI.
#pragma once

#include <string>
#include <vector>

namespace corvafit::mpi {

using environment_function = char* (*)(const char*);

// With every rank on one host, Open MPI ends up with its shared-memory path unless a fabric's
// library takes the job, and asking the libraries of absent fabrics costs each run about 0.2 s:
// "ob1" there, unless the environment or a parameter file (texts: the contents of the files of
// parameter_file_paths that exist) chooses the messaging layer itself. Empty: leave it be.
std::string preferred_pml(environment_function get, const std::vector<std::string>& texts);

// Where Open MPI looks for its parameter files: the user's, and the system's in the usual
// places of an installation.
std::vector<std::string> parameter_file_paths(environment_function get);

}  // namespace corvafit::mpi
