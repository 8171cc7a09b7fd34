// The figures of the result's JSON object.
#pragma once

#include <sstream>
#include <vector>

#include "proc.h"

namespace loadgen {

double percentileUs(std::vector<std::uint32_t>& ns, double p);
// The server's cost from `a` to `b`.
void printServer(std::ostringstream& out, const Sample& a, const Sample& b, double seconds);
// Steal on the server's and the load's CPUs, and other programs' time on the server's.
void printMachine(std::ostringstream& out, const Sample& a, const Sample& b, double seconds,
                  const std::vector<std::size_t>& serverCpus);

}  // namespace loadgen
