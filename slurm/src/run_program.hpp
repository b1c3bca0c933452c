// Slurm's own commands, run under a deadline: a controller that does not
// answer must not hold a job's start or a health check forever.
#pragma once

#include <string>
#include <vector>

#include "deadline.hpp"
#include "error.hpp"

namespace tarvina {

struct ProgramOutput {
    int status = 0;  // the exit status; 128 + N for a program killed by signal N
    std::string out;
    std::string err;
};

/// Runs `argv` (looked up on PATH, or in the default path when there is
/// none) with this process's environment plus `extra_env` ("NAME=value"
/// entries that replace any of the same name), and collects its output.
/// Fails when it cannot be started, or is still running at the deadline
/// (then it is killed).
smi::Result<ProgramOutput> run_program(const std::vector<std::string>& argv, const Deadline& deadline,
                                       const std::vector<std::string>& extra_env = {});

}  // namespace tarvina
