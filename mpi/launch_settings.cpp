/*
 * Decides whether the program should ask Open MPI for the ob1 pml. preferred_pml names it only
 * when all ranks share one host and neither the environment nor a parameter file has made a
 * choice; an empty result means no preference.
 */
#include "launch_settings.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace corvafit::mpi {

namespace {

// A pml or mtl setting chooses, except a list of exclusions that spares ob1 (Debian's own file
// excludes some components).
bool text_chooses(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line.erase(std::remove_if(line.begin(), line.end(),
                              [](char c) { return c == ' ' || c == '\t' || c == '\r'; }),
               line.end());
    const size_t comment = line.find('#');
    if (comment != std::string::npos) line.erase(comment);
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key != "pml" && key != "mtl") continue;
    // An empty value counts as a choice. Of the exclusions, pml=^cm leaves the matter open, while
    // pml=^ob1,cm is a choice because it rules ob1 out.
    if (value.empty() || value[0] != '^') return true;
    if (key == "pml" && value.find("ob1") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string preferred_pml(environment_function get, const file_function& read) {
  const char* size = get("OMPI_COMM_WORLD_SIZE");
  const char* local = get("OMPI_COMM_WORLD_LOCAL_SIZE");
  // Compared as text: 4 ranks with 2 on this host give no preference, nor does a launch that
  // leaves either variable unset.
  if (size == nullptr || local == nullptr || std::strcmp(size, local) != 0) return {};
  for (const char* name : {"OMPI_MCA_pml", "OMPI_MCA_mtl", "OMPI_MCA_mca_base_param_files"})
    if (get(name) != nullptr) return {};
  for (const std::string& path : parameter_file_paths(get))
    if (text_chooses(read(path))) return {};
  return "ob1";
}

// The last two paths are added only when their variables are set. Order does not affect
// preferred_pml, as one file that chooses is enough.
std::vector<std::string> parameter_file_paths(environment_function get) {
  std::vector<std::string> paths = {"/etc/openmpi/openmpi-mca-params.conf",
                                    "/etc/openmpi-mca-params.conf",
                                    "/usr/local/etc/openmpi-mca-params.conf"};
  if (const char* prefix = get("OPAL_PREFIX"))
    paths.push_back(std::string(prefix) + "/etc/openmpi-mca-params.conf");
  if (const char* home = get("HOME"))
    paths.push_back(std::string(home) + "/.openmpi/mca-params.conf");
  return paths;
}

}  // namespace corvafit::mpi
