#pragma once
// Registration and parsing of the query-metrics options.
#include <vector>

#include "config/config.h"
#include "config/table.h"

namespace zr::agents::dbagent {

// The metrics, sampling and tag options over the process-wide settings, in registration order,
// with their defaults; the settings hold them from before main. tag-delimiters and tag-blacklist
// give none: the first is the digester's, the second shares tag-denylist's list.
std::vector<config::Option> OptionTable();

// Registers the 28 options of the metrics, sampling and tag subsystem on cfg (whose option set
// exists), parses every configuration source, handles help-secret and license (status 0), sets
// the log level and insists on host-id. A parse error or a zero host-id ends the process with a
// fatal line (status 1).
void ConfigInit(config::Config& cfg);

// The fixed usage-terms text that license prints.
extern const char* const kLicenseText;

}  // namespace zr::agents::dbagent
