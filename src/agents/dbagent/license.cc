/*
 * Defines the program's usage terms as one constant text, printed as a block.
 */
#include "agents/dbagent/options.h"

namespace zr::agents::dbagent {

// The adjacent literals join into one string; each line ends in a newline except the last.
const char* const kLicenseText =
    "zr-pgsql-query usage terms\n"
    "\n"
    "This program is licensed, not sold. You may install and run it on hosts covered by your\n"
    "subscription to monitor the PostgreSQL servers you operate. You may not copy, modify, reverse\n"
    "engineer, redistribute or sublicense it except as your agreement allows. It is provided \"as is\",\n"
    "without warranty of any kind; to the extent the law allows, the licensor is not liable for any\n"
    "damages arising from its use. Your agreement with the licensor governs where it differs from\n"
    "these terms.";

}  // namespace zr::agents::dbagent
