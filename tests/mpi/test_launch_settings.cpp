// The MPI programs' choice of Open MPI's messaging layer before it starts: the shared-memory
// path when every rank is on this host, and never over a choice of the user or the system.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "launch_settings.h"

namespace {

// The lookup passed to the code under test is a plain function that can carry no state, so each
// case puts its variables here before calling.
std::map<std::string, std::string> environment;

// Null for a name that is not set, as getenv does. The pointer leads into the map's own string and
// is good until that entry changes.
char* from_environment(const char* name) {
  const auto found = environment.find(name);
  return found == environment.end() ? nullptr : found->second.data();
}

struct launch_case {
  const char* name;
  std::map<std::string, std::string> environment;
  std::vector<std::string> files;
  // The expected answer; an empty string means that the choice is left to the launch.
  const char* pml;
};

const std::map<std::string, std::string> one_host = {
    {"OMPI_COMM_WORLD_SIZE", "3"}, {"OMPI_COMM_WORLD_LOCAL_SIZE", "3"}, {"HOME", "/home/u"}};
// A case's files, in turn: the system's and the user's.
const char* const file_paths[] = {"/etc/openmpi/openmpi-mca-params.conf",
                                  "/home/u/.openmpi/mca-params.conf"};

// Works on a copy, so the shared one_host stays as it is for the other cases.
std::map<std::string, std::string> one_host_and(const std::string& name, const std::string& value) {
  std::map<std::string, std::string> e = one_host;
  e[name] = value;
  return e;
}

TEST(launch_settings, shared_memory_on_one_host_unless_the_launch_chooses) {
  // A value starting with ^ lists what is left out. So "pml = ^ucx" still allows ob1 and "mtl =
  // ^ofi" picks no mtl, and neither counts as a choice; "pml = ^ob1,ucx" rules ob1 out and gives
  // an empty answer.
  const char* const debian =
      "# system defaults\nbtl_base_warn_component_unused=0\nmtl = ^ofi\n"
      "btl = ^uct,openib,ofi\npml = ^ucx\n";
  const launch_case cases[] = {
      {"one host", one_host, {}, "ob1"},
      {"one host, Debian's exclusions", one_host, {debian}, "ob1"},
      {"not launched by mpirun", {}, {}, ""},
      {"two hosts", {{"OMPI_COMM_WORLD_SIZE", "4"}, {"OMPI_COMM_WORLD_LOCAL_SIZE", "2"}}, {}, ""},
      {"pml in the environment", one_host_and("OMPI_MCA_pml", "cm"), {}, ""},
      {"mtl in the environment", one_host_and("OMPI_MCA_mtl", "psm2"), {}, ""},
      {"other parameter files", one_host_and("OMPI_MCA_mca_base_param_files", "/x.conf"), {}, ""},
      {"a file chooses the pml", one_host, {debian, "pml = cm\n"}, ""},
      {"a file chooses an mtl", one_host, {"  mtl\t=\tpsm2\r\n"}, ""},
      {"a file excludes ob1", one_host, {"pml = ^ob1,ucx\n"}, ""},
      {"an empty setting", one_host, {"pml =\n"}, ""},
      {"a comment names one", one_host, {"# pml = cm\nbtl = self,vader # pml = cm\n"}, "ob1"},
      {"a longer name",
       one_host,
       {"pml_base_verbose = 10\nmtl_ofi_provider_include = tcp\n"},
       "ob1"},
  };
  for (const launch_case& c : cases) {
    environment = c.environment;
    std::map<std::string, std::string> files;
    // The position in the case picks the path, so a case can have two files at most, and a single
    // one stands for the system's.
    for (size_t k = 0; k < c.files.size(); ++k) files[file_paths[k]] = c.files[k];
    int reads = 0;
    const auto read = [&](const std::string& path) {
      ++reads;
      const auto found = files.find(path);
      // A file that does not exist reads as empty text.
      return found == files.end() ? std::string() : found->second;
    };
    EXPECT_EQ(corvafit::mpi::preferred_pml(from_environment, read), c.pml) << c.name;
    // A job over several hosts, or none, leaves every file unread.
    const bool one =
        environment.count("OMPI_COMM_WORLD_SIZE") > 0 &&
        environment["OMPI_COMM_WORLD_SIZE"] == environment["OMPI_COMM_WORLD_LOCAL_SIZE"];
    // The count test above has to come first: operator[] would add two missing sizes as empty
    // strings, which compare equal and would pass for one host.
    if (!one) {
      EXPECT_EQ(reads, 0) << c.name;
    }
  }
}

TEST(launch_settings, parameter_files_of_the_user_and_the_installation) {
  environment = {{"HOME", "/home/u"}, {"OPAL_PREFIX", "/opt/ompi"}};
  const std::vector<std::string> paths = corvafit::mpi::parameter_file_paths(from_environment);
  // Looks for each path anywhere in the list, so neither the order nor further paths matter here.
  for (const char* path :
       {"/etc/openmpi/openmpi-mca-params.conf", "/opt/ompi/etc/openmpi-mca-params.conf",
        "/home/u/.openmpi/mca-params.conf"})
    EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << path;
  environment.clear();
  // With neither HOME nor OPAL_PREFIX set, the list must still come back, with three paths, and
  // the null lookups must do no harm.
  EXPECT_EQ(corvafit::mpi::parameter_file_paths(from_environment).size(), 3u);
}

}  // namespace
