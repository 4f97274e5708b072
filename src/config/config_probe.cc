// Test probe: registers the test option set, parses the real command line and environment, and
// prints every option as one line "name<TAB>value<TAB>source<TAB>sensitive". A parse error goes to
// standard error with status 1.
#include <cstdio>

#include "config/testing_options.h"

int main() {
  zr::config::Config cfg(zr::config::testset::TestTemplate());
  zr::config::testset::TestOptions o;
  cfg.Init();
  zr::config::testset::RegisterTestOptions(cfg, o);
  if (auto st = cfg.Parse(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  for (const auto& [name, opt] : cfg.CurrentConfig()) {
    std::printf("%s\t%s\t%s\t%d\n", name.c_str(), opt.Value.c_str(), opt.Source.c_str(), opt.Sensitive ? 1 : 0);
  }
  return 0;
}
