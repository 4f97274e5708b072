#pragma once
// Temporary stand-in for the process log until it lands; same operation names.
#include <iostream>
#include <sstream>

namespace zr::agents::proto::pcap::logshim {

template <class... A>
void Warnln(const A&... a) {
  std::ostringstream o;
  ((o << a << ' '), ...);
  std::cerr << "[WARN] " << o.str() << "\n";
}
template <class... A>
void Warnf(const char* f, const A&... a) {
  std::ostringstream o;
  o << f;
  ((o << ' ' << a), ...);
  std::cerr << "[WARN] " << o.str() << "\n";
}
template <class... A>
void Printf(const char* f, const A&... a) {
  std::ostringstream o;
  o << f;
  ((o << ' ' << a), ...);
  std::cerr << "[INFO] " << o.str() << "\n";
}
template <class... A>
void Println(const A&... a) {
  std::ostringstream o;
  ((o << a << ' '), ...);
  std::cerr << "[INFO] " << o.str() << "\n";
}
template <class... A>
void Debugf(const char*, const A&...) {}

}  // namespace zr::agents::proto::pcap::logshim
