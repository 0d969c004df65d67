// Settings of the MPI library made before it starts, decided from what the launch tells a
// rank, so that the tests check the decision without MPI.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace corvafit::mpi {

using environment_function = char* (*)(const char*);
// The text of the file at a path; empty when there is none.
using file_function = std::function<std::string(const std::string& path)>;

// With every rank on one host, Open MPI ends up with its shared-memory path unless a fabric's
// library takes the job, and asking the libraries of absent fabrics costs each run about 0.2 s:
// "ob1" there, unless the environment or a parameter file (those of parameter_file_paths, read
// only for a job on one host) chooses the messaging layer itself. Empty: leave it be.
std::string preferred_pml(environment_function get, const file_function& read);

// Where Open MPI looks for its parameter files: the user's, and the system's in the usual
// places of an installation.
std::vector<std::string> parameter_file_paths(environment_function get);

}  // namespace corvafit::mpi
