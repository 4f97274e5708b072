// Test probe: registers the query-metrics options on a fresh option set, runs ConfigInit over the
// real command line and environment, and prints every option as "name<TAB>value", then the log
// level as "level<TAB>n".
#include <cstdio>

#include "agents/dbagent/options.h"
#include "log/log.h"

int main() {
  zr::config::Template t;
  t.Name = "zr-pgsql-query";
  t.Synopsis = "the PostgreSQL query agent";
  t.EnvPrefix = "ZR";
  zr::config::Config cfg(t);
  cfg.Init();
  zr::agents::dbagent::ConfigInit(cfg);
  for (const auto& [name, opt] : cfg.CurrentConfig()) std::printf("%s\t%s\n", name.c_str(), opt.Value.c_str());
  std::printf("level\t%d\n", zr::log::Level().Int());
  return 0;
}
