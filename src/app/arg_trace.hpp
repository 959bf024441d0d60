// Automation builds only: when ORVANE_ARG_TRACE names a file, the program
// writes the names of its command table there ("command\t{name}") and then
// each argument key a command reads ("arg\t{command}\t{key}"), so the
// end-to-end tests can compare the page's calls with what the back end reads.
#pragma once

namespace orvane {

void start_arg_trace();

}  // namespace orvane
