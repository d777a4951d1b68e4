// Helpers shared by the sign-in tests.
#pragma once

#include <map>
#include <string>

namespace auth_test {

// The decoded query parameters of an address ("+" and %XX decoded).
inline std::map<std::string, std::string> Query(const std::string& url) {
  std::map<std::string, std::string> out;
  std::string q = url.substr(url.find('?') + 1);
  size_t i = 0;
  while (i < q.size()) {
    size_t j = q.find('&', i);
    if (j == std::string::npos) j = q.size();
    std::string kv = q.substr(i, j - i), v = kv.substr(kv.find('=') + 1), dec;
    for (size_t k = 0; k < v.size(); k++) {
      if (v[k] == '%') {
        dec += static_cast<char>(std::stoi(v.substr(k + 1, 2), nullptr, 16));
        k += 2;
      } else {
        dec += v[k] == '+' ? ' ' : v[k];
      }
    }
    out[kv.substr(0, kv.find('='))] = dec;
    i = j + 1;
  }
  return out;
}

}  // namespace auth_test
