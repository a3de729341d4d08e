// The process-wide registry of bash functions that the tool's completion script carries: flags
// name them to complete their values. Each function is called with `cur` set to the word being
// completed and fills COMPREPLY. Functions that offer data from outside (file names, store
// contents) keep the words from being expanded by the shell again: they filter by prefix in bash
// and quote every offered word (printf %q), never passing such data through compgen -W.
//
// The registry holds "__quorix_get_cluster_names" (the entries of /etc/fendrake/clusters) from
// the start; the flag groups add theirs when the program starts. Safe to use from any task.
#pragma once

#include <string>

namespace quorix::commandline::bashcomp {

// Enters or replaces a function. Every line of the body should begin with a tab.
void Add(const std::string& name, const std::string& body);

// Every function as bash text: the name, "()", a newline, "{", a newline, the body, a newline,
// "}" and two newlines, in byte order of the names.
std::string Func();

inline constexpr char kClusterNamesFunc[] = "__quorix_get_cluster_names";

}  // namespace quorix::commandline::bashcomp
